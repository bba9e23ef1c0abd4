#include "DismissingService.h"

#include "GlibOwnership.h"
#include "ServiceConnection.h"

#include <string_view>

namespace halvo::keychain::secret_service {

namespace {

constexpr const char* kDismissedKey = "halvo-prompt-dismissed";

void DismissPrompt(SecretService* service, SecretPrompt* prompt) {
    g_object_set_data(G_OBJECT(service), kDismissedKey, GINT_TO_POINTER(1));
    VariantPtr reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(prompt), "Dismiss", nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                                            nullptr, nullptr));
}

GVariant* PromptSync(SecretService* service, SecretPrompt* prompt, GCancellable*,
                     const GVariantType*, GError** error) {
    DismissPrompt(service, prompt);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompt dismissed");
    return nullptr;
}

void PromptAsync(SecretService* service, SecretPrompt* prompt, const GVariantType*,
                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
    DismissPrompt(service, prompt);
    GObjectPtr<GTask> task(g_task_new(service, cancellable, callback, userData));
    g_task_return_new_error(task.get(), G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                            "prompt dismissed");
}

GVariant* PromptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

GObject* (*ServiceConstructor)(GType, guint, GObjectConstructParam*) = nullptr;

// libsecret's constructor names the session bus type and no proxy flags,
// whatever it was given: the service keeps the connection and the flags it
// was built with.
GObject* AsBuilt(GType type, guint count, GObjectConstructParam* params) {
    GObject* service = ServiceConstructor(type, count, params);
    g_object_set(service, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
    for (guint i = 0; i < count; ++i)
        if (std::string_view(params[i].pspec->name) == "g-flags")
            g_object_set_property(service, "g-flags", params[i].value);
    return service;
}

void DismissingServiceClassInit(gpointer klass, gpointer) {
    auto* serviceClass = static_cast<SecretServiceClass*>(klass);
    serviceClass->prompt_sync = PromptSync;
    serviceClass->prompt_async = PromptAsync;
    serviceClass->prompt_finish = PromptFinish;
    ServiceConstructor = G_OBJECT_CLASS(klass)->constructor;
    G_OBJECT_CLASS(klass)->constructor = AsBuilt;
}

} // namespace

GType DismissingServiceType() {
    static const GType type = [] {
        GTypeQuery query;
        g_type_query(SECRET_TYPE_SERVICE, &query);
        return g_type_register_static_simple(SECRET_TYPE_SERVICE, "HalvoDismissingSecretService",
                                             query.class_size, DismissingServiceClassInit,
                                             query.instance_size, nullptr, GTypeFlags{});
    }();
    return type;
}

bool PromptWasDismissed(SecretService* service) {
    return g_object_get_data(G_OBJECT(service), kDismissedKey) != nullptr;
}

void ForgetDismissedPrompt(SecretService* service) {
    g_object_set_data(G_OBJECT(service), kDismissedKey, nullptr);
}

} // namespace halvo::keychain::secret_service
