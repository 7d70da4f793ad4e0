// The core's side of the keyring plug-in: without a session bus nothing could answer, so nothing is
// loaded; a plug-in that cannot load means no credential store, and the key file serves as it does
// when no Secret Service runs.
#include <cstdlib>

#include "src/access_crypto/access_store.hpp"
#include "src/access_crypto/keyring_plugin.hpp"
#include "common/plugin.hpp"

// Defined only where the plug-in's static library is linked in.
extern "C" const corvane::access::KeyringPlugin* corvane_keyring_plugin() __attribute__((weak));

namespace corvane::access {

std::unique_ptr<CredentialStore> platform_credential_store() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  static common::plugin::Slot<KeyringPlugin> keyring("keyring", "corvane_keyring_plugin", &corvane_keyring_plugin);
  std::string error;
  const KeyringPlugin* plugin = keyring.get(error);
  return plugin ? plugin->platform_store() : nullptr;
}

}  // namespace corvane::access
