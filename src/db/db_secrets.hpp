#pragma once
// Where database passwords live: the platform's credential store when one answers, else
// `credentials.json` beside the cache, each password a Fernet token under the user's access key.
// The cache file names a password only by a random reference.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace corvane::access {
class CredentialStore;
}

namespace corvane::db {

class DbSecrets {
 public:
  // `dir` is `~/.corvane/db`; the file's key lives beside the access file, in its parent. A null `store`
  // means the file only.
  DbSecrets(std::filesystem::path dir, std::unique_ptr<access::CredentialStore> store);
  // The file only.
  explicit DbSecrets(std::filesystem::path dir);
  ~DbSecrets();
  DbSecrets(const DbSecrets&) = delete;
  DbSecrets& operator=(const DbSecrets&) = delete;

  // Stores `secret` under a new random reference and returns the reference. Throws on failure.
  std::string put(const std::string& secret);
  // The secret of `ref`, or nullopt when it is nowhere.
  std::optional<std::string> get(const std::string& ref);
  // Forgets the `candidates` that are not in `keep` (the store cannot be listed), and every file entry
  // not in `keep`.
  void keep_only(const std::set<std::string>& keep, const std::set<std::string>& candidates);

  static std::string account(const std::string& ref) { return "db-password:" + ref; }

 private:
  std::filesystem::path file() const { return dir_ / "credentials.json"; }
  std::string file_key(bool create);

  std::mutex mutex_;  // serialises this process's readers and writers of the store and the file
  std::filesystem::path dir_;
  std::unique_ptr<access::CredentialStore> store_;
};

}  // namespace corvane::db
