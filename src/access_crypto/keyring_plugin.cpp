// The keyring plug-in's entry: the Secret Service behind the credential-store interface.
#include "src/access_crypto/keyring_plugin.hpp"

namespace corvane::access {
namespace {

class SecretServiceKeyring final : public KeyringPlugin {
 public:
  std::unique_ptr<CredentialStore> platform_store() const override { return secret_service_store(); }
};

}  // namespace
}  // namespace corvane::access

extern "C" const corvane::access::KeyringPlugin* corvane_keyring_plugin() {
  static const corvane::access::SecretServiceKeyring keyring;
  return &keyring;
}
