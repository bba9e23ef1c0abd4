// Owners of what GLib and libsecret hand over: each is released once, on
// every way out.
#pragma once

#include <libsecret/secret.h>
#include <memory>

namespace halvo::keychain::secret_service {

template <class T, auto Release> struct Releaser {
    void operator()(T* p) const { Release(p); }
};
template <class T, auto Release> using Owned = std::unique_ptr<T, Releaser<T, Release>>;

template <class T> using GObjectPtr = Owned<T, g_object_unref>;
using ErrorPtr = Owned<GError, g_error_free>;
using VariantPtr = Owned<GVariant, g_variant_unref>;
using StringPtr = Owned<gchar, g_free>;
using HashTablePtr = Owned<GHashTable, g_hash_table_unref>;
using ValuePtr = Owned<SecretValue, secret_value_unref>;

} // namespace halvo::keychain::secret_service
