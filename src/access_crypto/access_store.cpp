/*
 * Keeps the run credential in an encrypted file under the user's home. fernet_key obtains the
 * Fernet key first from the platform credential store and otherwise from an "access.key" file,
 * creating either when asked; save_access encrypts the record with that key and replaces the file,
 * while load_access reads it without creating any key. Every reading failure is reported as the
 * single kUndecryptable error.
 */
#include "src/access_crypto/access_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "src/access_crypto/fernet.hpp"

namespace corvane::access {
namespace {

namespace fs = std::filesystem;

std::string validated_key(std::string key) {
  key = std::string(common::trim(key));
  if (!is_valid_fernet_key(key)) throw AccessError(kInvalidKey);
  return key;
}

std::optional<std::string> read_key_file(const fs::path& path) {
  // Re-applied on every read: a key file loosened by hand is tightened again.
  if (::chmod(path.c_str(), 0600) != 0 && errno == ENOENT) return std::nullopt;
  auto text = common::read_file_if_exists(path);
  if (!text) return std::nullopt;
  return validated_key(*text);
}

// Creates the key file so that no reader ever sees it partly written and two creators agree on one key:
// the key goes into a private temporary file (0600) that is then hard-linked to the final name.
std::string create_key_file(const fs::path& path) {
  const std::string key = generate_fernet_key();
  std::string templ = (path.parent_path() / ".access.key.XXXXXX").string();
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw AccessError("cannot create access key file: " + std::string(std::strerror(errno)));
  const fs::path temp(name.data());
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // A hard link fails with EEXIST instead of replacing an existing file, unlike rename, so the
  // first creator's key stays. The temporary file sits in the same directory because hard links
  // cannot cross file systems.
  const int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
  // errno is saved before unlink can overwrite it.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (!written) throw AccessError("cannot write access key file");
  if (linked != 0) {
    if (link_errno != EEXIST)
      throw AccessError("cannot create access key file: " + std::string(std::strerror(link_errno)));
    // After losing the race the winner's key is used; if that file vanished in between, there is
    // no key to return.
    if (auto existing = read_key_file(path)) return *existing;  // another process won the race
    throw AccessError(kInvalidKey);
  }
  return key;
}

std::mutex g_save_mutex;  // serialises writers of the access file within this process

}  // namespace

fs::path corvane_home() {
  return common::home_dir() / ".corvane";
}

std::string fernet_key(const fs::path& dir, CredentialStore* store, bool create) {
  if (store) {
    try {
      if (auto stored = store->get_password(kCredentialService, kCredentialAccount)) return validated_key(*stored);
      if (create) {
        std::string key = generate_fernet_key();
        store->set_password(kCredentialService, kCredentialAccount, key);
        return key;
      }
    } catch (const std::exception&) {
      // A failing store or a bad stored key switches to the key file.
    }
  }
  const fs::path path = dir / "access.key";
  if (auto key = read_key_file(path)) return *key;
  if (!create) throw AccessError(kUndecryptable);
  common::ensure_directory(dir, 0700);
  return create_key_file(path);
}

std::string encrypt_access_metadata(const AccessMetadata& metadata, const std::string& key) {
  nlohmann::ordered_json record;
  record["session_id"] = metadata.session_id;
  record["run_id"] = metadata.run_id;
  record["access_token"] = metadata.access_token;
  record["version"] = metadata.version;
  return "fernet:" + fernet_encrypt(key, common::dump_json(record));
}

AccessMetadata decrypt_access_metadata(const std::string& text, const std::string& key) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || text.substr(0, colon) != "fernet") throw AccessError(kUndecryptable);
  // Text after the first colon is trimmed, so a trailing newline in the file still decrypts.
  const auto plain = fernet_decrypt(key, common::trim(std::string_view(text).substr(colon + 1)));
  if (!plain) throw AccessError(kUndecryptable);
  try {
    const auto doc = common::parse_json(*plain);
    return AccessMetadata{doc.at("session_id").get<std::string>(), doc.at("run_id").get<std::string>(),
                          doc.at("access_token").get<std::string>(), doc.at("version").get<std::string>()};
  } catch (const std::exception&) {
    throw AccessError(kUndecryptable);
  }
}

void save_access(const std::string& session_id, const std::string& run_id, const std::string& access_token,
                 const std::string& version) {
  const fs::path dir = corvane_home();
  // The store is obtained before taking the lock, so a slow store lookup does not hold other
  // writers.
  auto store = platform_credential_store();
  std::lock_guard guard(g_save_mutex);
  common::ensure_directory(dir, 0700);
  const std::string key = fernet_key(dir, store.get());
  const std::string text = encrypt_access_metadata({session_id, run_id, access_token, version}, key);
  common::write_file_atomic(dir / "access", text, 0600);
}

AccessMetadata load_access() {
  const fs::path dir = corvane_home();
  try {
    auto store = platform_credential_store();
    const std::string key = fernet_key(dir, store.get(), /*create=*/false);
    const auto text = common::read_file_if_exists(dir / "access");
    if (!text) throw AccessError(kUndecryptable);
    return decrypt_access_metadata(*text, key);
  } catch (const AccessError&) {
    throw AccessError(kUndecryptable);
  } catch (const std::exception&) {
    throw AccessError(kUndecryptable);
  }
}

}  // namespace corvane::access
