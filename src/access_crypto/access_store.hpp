#pragma once
// The access hand-off file `~/.corvane/access`: the current chat run's credential, encrypted for this user,
// written by the server before each run and read by built-in skills in `tinker`.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::access {

struct AccessMetadata {
  std::string session_id;
  std::string run_id;
  std::string access_token;
  std::string version;
};

// A key or file that cannot be used. The reader reports every failure with one text.
class AccessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kUndecryptable = "stored access metadata cannot be decrypted";
inline constexpr const char* kInvalidKey = "invalid access-token encryption key";
inline constexpr const char* kCredentialService = "corvane";
inline constexpr const char* kCredentialAccount = "access-token-fernet-key";

// The platform's credential store (Keychain, Secret Service): passwords by service and account.
// Implementations throw on failure and never put a secret into an error text.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<std::string> get_password(const std::string& service, const std::string& account) = 0;
  virtual void set_password(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // False when there was nothing to delete.
  virtual bool delete_password(const std::string& service, const std::string& account) = 0;
};

// The credential store of this platform, or nullptr where none answers now (the key file is used
// then). On Linux: the Secret Service, when one owns its name on the session bus; without a session
// bus address nothing is asked. Bounded in time: a silent or hanging service costs seconds at most.
// The client lives in the keyring plug-in; one that cannot be loaded counts as no store.
std::unique_ptr<CredentialStore> platform_credential_store();

// `~/.corvane` (from $HOME).
std::filesystem::path corvane_home();

// The current user's Fernet key: from `store` when it works, else from `<dir>/access.key`, created
// exclusively with mode 0600 when missing (unless `create` is false: then a missing key is an AccessError).
std::string fernet_key(const std::filesystem::path& dir, CredentialStore* store, bool create = true);

// The file's text: "fernet:" + a token of the compact JSON record.
std::string encrypt_access_metadata(const AccessMetadata& metadata, const std::string& key);

// The record of a file text; throws AccessError(kUndecryptable) on any failure.
AccessMetadata decrypt_access_metadata(const std::string& text, const std::string& key);

// Encrypts the record and replaces `~/.corvane/access` (mode 0600). Serialised within the process.
void save_access(const std::string& session_id, const std::string& run_id, const std::string& access_token,
                 const std::string& version);

// Reads `~/.corvane/access` as `tinker` does; throws AccessError(kUndecryptable) on any failure.
AccessMetadata load_access();

}  // namespace corvane::access
