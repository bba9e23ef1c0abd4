// A Secret Service proxy that never shows a prompt: every prompt the service
// hands back is dismissed at once, and the operation that asked for it fails
// as one that would need the person.
#pragma once

#include <libsecret/secret.h>

namespace halvo::keychain::secret_service {

// The SecretService subclass. Built with a "g-connection", it keeps that
// connection rather than opening GLib's shared one; built with "g-flags", it keeps them.
GType DismissingServiceType();

// Whether a prompt was dismissed since the last ForgetDismissedPrompt.
bool PromptWasDismissed(SecretService* service);
void ForgetDismissedPrompt(SecretService* service);

} // namespace halvo::keychain::secret_service
