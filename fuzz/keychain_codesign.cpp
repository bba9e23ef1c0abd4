// The broker's code-signature check of a file: the appended trailer, the DER
// CMS signature and its signer, the identifier record, against a throwaway
// anchor whose key is gone (codesign_anchor.pem); and the requirement text it
// compiles. A file verifies only with a signer of the anchor's hierarchy and
// then names a well-formed identifier or none.
#include "caller/codesign/OpenSslCodeSigning.h"
#include "caller/codesign/SignedExecutable.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace halvo::caller;
using namespace halvo::caller::codesign;

namespace {

std::string anchorPem;
int file = -1;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::ifstream in(FUZZ_ANCHOR);
    anchorPem.assign(std::istreambuf_iterator<char>(in), {});
    file = memfd_create("signed", MFD_CLOEXEC);
    if (anchorPem.empty() || file < 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(file, 0) != 0 || ::pwrite(file, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    static const Anchor anchor(anchorPem);
    SignedBy signer;
    OSStatus status = VerifySignedExecutable(file, anchor, signer);
    if (status == errSecSuccess &&
        (signer.team.empty() || (signer.identifier && !IsSigningIdentifier(*signer.identifier))))
        std::abort();
    if (status != errSecSuccess && status != errSecCSUnsigned && status != errSecCSSignatureFailed)
        std::abort();

    // The same file as a running guest's, under a requirement made of the input.
    OpenSslCodeSigning signing(anchorPem, [](pid_t) { return ::dup(file); });
    std::unique_ptr<Code> guest;
    std::unique_ptr<Requirement> requirement;
    // Terms made of the input: the identifier up to the first NUL, the team after it.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t cut = std::min(text.find('\0'), text.size());
    RequirementTerms terms{text.substr(0, cut), cut < text.size() ? text.substr(cut + 1) : ""};
    bool made = signing.createRequirement(terms, requirement) == errSecSuccess;
    // Otherwise a requirement for another team, which the file never meets.
    if (!made)
        signing.createRequirement({signer.identifier.value_or("x"), signer.team + "x"},
                                  requirement);
    if (requirement && signing.copyGuestWithPid(1, guest) == errSecSuccess &&
        signing.checkValidity(*guest, *requirement) == errSecSuccess &&
        (!made || status != errSecSuccess))
        std::abort();
    return 0;
}
