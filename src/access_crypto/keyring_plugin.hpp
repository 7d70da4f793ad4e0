#pragma once
// The boundary of the keyring plug-in `lib/corvane-keyring.so`: the Secret Service client, which links
// libsecret and glib, behind the credential-store interface.
#include <memory>

#include "src/access_crypto/access_store.hpp"

namespace corvane::access {

// What the keyring plug-in offers: the platform's credential store when one answers now.
class KeyringPlugin {
 public:
  virtual ~KeyringPlugin() = default;
  // The store, or nullptr where none answers (see platform_credential_store).
  virtual std::unique_ptr<CredentialStore> platform_store() const = 0;
};

// Inside the plug-in: the Secret Service when one owns its name on the session bus now, else nullptr.
std::unique_ptr<CredentialStore> secret_service_store();

}  // namespace corvane::access

// The plug-in's factory: a process-wide instance that lives until the process ends.
extern "C" const corvane::access::KeyringPlugin* corvane_keyring_plugin();
