/*
 * Stores database passwords under random references, trying the platform credential store first
 * and falling back to credentials.json. In the file, each password is a "fernet:"-prefixed token
 * encrypted with the access key, which lives in the parent directory. put, get and keep_only each
 * hold the mutex across a full read-modify-write of the file, so calls within this process do not
 * interleave. Any store exception is swallowed and the file is used instead.
 */
#include "src/db/db_secrets.hpp"

#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "src/access_crypto/access_store.hpp"
#include "src/access_crypto/fernet.hpp"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;

// 4 << 20 bytes, that is 4 MiB: the most that is read, and the most that is parsed as JSON.
constexpr std::size_t MAX_FILE_BYTES = 4 << 20;
constexpr const char* FERNET_PREFIX = "fernet:";

// The file's `passwords` object; a missing, unreadable or malformed file has none.
nlohmann::json read_entries(const fs::path& path) {
  // A negative descriptor is treated as an empty file.
  const int fd = common::open_regular_file(path, MAX_FILE_BYTES);
  if (fd < 0) return nlohmann::json::object();
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // A parse failure yields a discarded value, which is not an object, so it falls into the empty
  // case below.
  const auto doc = common::parse_json_or_discarded(text, common::kMaxJsonDepth, MAX_FILE_BYTES);
  if (!doc.is_object() || !doc.contains("passwords") || !doc["passwords"].is_object()) return nlohmann::json::object();
  return doc["passwords"];
}

void write_entries(const fs::path& path, const nlohmann::json& entries) {
  // The directory is created with mode 0700 and the file is written atomically with mode 0600, so
  // a reader sees either the old file or the new one.
  common::ensure_directory(path.parent_path(), 0700);
  common::write_file_atomic(path, common::dump_json(nlohmann::json{{"passwords", entries}}, 2) + "\n", 0600);
}

}  // namespace

DbSecrets::DbSecrets(fs::path dir, std::unique_ptr<access::CredentialStore> store)
    : dir_(std::move(dir)), store_(std::move(store)) {}

DbSecrets::DbSecrets(fs::path dir) : dir_(std::move(dir)) {}

DbSecrets::~DbSecrets() = default;

// create is true only in put; get passes false, so reading a secret never creates a key.
std::string DbSecrets::file_key(bool create) {
  // Always the key file: a token must stay readable when the credential store comes and goes.
  return access::fernet_key(dir_.parent_path(), nullptr, create);
}

// When the store accepts the secret, the file is not touched. When the store is absent or throws,
// the secret is appended to the file, and a failure there propagates to the caller.
std::string DbSecrets::put(const std::string& secret) {
  std::lock_guard lock(mutex_);
  const std::string ref = common::random_hex(32);
  if (store_) {
    try {
      store_->set_password(access::kCredentialService, account(ref), secret);
      return ref;
    } catch (const std::exception&) {
      // The store failed: the file takes the secret.
    }
  }
  nlohmann::json entries = read_entries(file());
  entries[ref] = FERNET_PREFIX + access::fernet_encrypt(file_key(true), secret);
  write_entries(file(), entries);
  return ref;
}

std::optional<std::string> DbSecrets::get(const std::string& ref) {
  std::lock_guard lock(mutex_);
  if (store_) {
    try {
      // A nullopt from the store, like an exception, falls through to the file, so a secret
      // written to the file while the store was down is still found.
      if (auto secret = store_->get_password(access::kCredentialService, account(ref))) return secret;
    } catch (const std::exception&) {
      // Fall through to the file.
    }
  }
  const nlohmann::json entries = read_entries(file());
  const auto it = entries.find(ref);
  if (it == entries.end() || !it->is_string()) return std::nullopt;
  const std::string token = it->get<std::string>();
  // An entry without the "fernet:" prefix, or one that fails to decrypt, reads as missing rather
  // than throwing.
  if (token.rfind(FERNET_PREFIX, 0) != 0) return std::nullopt;
  try {
    return access::fernet_decrypt(file_key(false), std::string_view(token).substr(std::strlen(FERNET_PREFIX)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Store entries can only be deleted by name, so only the candidates are removed from the store. In
// the file, every entry not in keep is erased, whether or not it is a candidate.
void DbSecrets::keep_only(const std::set<std::string>& keep, const std::set<std::string>& candidates) {
  std::lock_guard lock(mutex_);
  if (store_) {
    for (const std::string& ref : candidates) {
      if (keep.count(ref)) continue;
      try {
        store_->delete_password(access::kCredentialService, account(ref));
      } catch (const std::exception&) {
        // Left behind in the store: it names nothing in the cache any more.
      }
    }
  }
  nlohmann::json entries = read_entries(file());
  bool changed = false;
  for (auto it = entries.begin(); it != entries.end();) {
    if (keep.count(it.key())) {
      ++it;
    } else {
      it = entries.erase(it);
      changed = true;
    }
  }
  // The file is rewritten only when an entry was removed.
  if (changed) write_entries(file(), entries);
}

}  // namespace corvane::db
