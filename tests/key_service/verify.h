// Checks a signature as the host application does: ECDSA with SHA-256 over
// the message, with the 65-byte public point, by OpenSSL.
#pragma once

#include <cstdint>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <span>

namespace halvo::key_service {

// Rebuilds a P-256 public key from the raw point, then verifies the signature over the unhashed
// message, since OpenSSL does the SHA-256 itself. Failure in key import or verification gives
// false, and cleanup is reached either way.
inline bool VerifiesWith(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> signature) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    // The builder keeps only a pointer to the point, so its bytes must stay alive until the
    // parameters are built below.
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = from && EVP_PKEY_fromdata_init(from) == 1 &&
              EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Compared with 1 because OpenSSL can return a negative value on error, which would convert to
    // true. The signature must be DER-encoded.
    ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) ==
             1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return ok;
}

} // namespace halvo::key_service
