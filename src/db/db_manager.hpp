#pragma once
// The process's database connections: records under stable keys, a small pool of open handles per key,
// and the cache file `~/.corvane/db/db_cache.json` through which the server's connections reach its
// chat workers.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/db/db_record.hpp"
#include "src/db/db_secrets.hpp"
#include "src/db/driver.hpp"

namespace corvane::db {

// The open handles of one connection. A handle serves one caller at a time; idle ones are checked
// before reuse.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(DbRecord record);
  ~Engine();

  // A handle on loan; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(std::shared_ptr<Engine> engine, std::unique_ptr<Connection> connection);
    Lease(Lease&&) noexcept = default;
    ~Lease();
    Connection* operator->() const { return connection_.get(); }

   private:
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<Connection> connection_;
  };

  // An idle handle that still answers, else a new one (waiting while the pool is full). Throws DbError.
  Lease acquire();
  // Closes the idle handles; handles on loan close when they come back.
  void dispose();
  const DbRecord& record() const { return record_; }

 private:
  void release(std::unique_ptr<Connection> connection);

  const DbRecord record_;
  const std::size_t max_open_;
  std::mutex mutex_;  // guards idle_, open_ and disposed_
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  bool disposed_ = false;
};

class DbManager {
 public:
  // `dir` holds the cache file (loaded now) and the password file.
  explicit DbManager(std::filesystem::path dir);
  ~DbManager();
  DbManager(const DbManager&) = delete;
  DbManager& operator=(const DbManager&) = delete;

  // Normalises, opens and tests, replaces a connection of the same key, saves; the key. Throws DbError.
  std::string connect(const DBInfo& info);
  // False when the key was unknown.
  bool disconnect(const std::string& key);
  // The new key; the old one is forgotten when it differs. Throws NotConnected or DbError.
  std::string update_database(const std::string& key, const DBInfo& info);
  // The open pool, or one rebuilt and tested from the stored record. Throws NotConnected or DbError.
  std::shared_ptr<Engine> get_engine(const std::string& key);
  std::vector<PublicDescription> list_databases();
  PublicDescription get_database_info(const std::string& key);
  bool has_database_info(const std::string& key);
  // Throws NotConnected, DbError or StatementError.
  std::vector<std::string> list_tables(const std::string& key);
  // Closes every handle; the records stay.
  void dispose_all();

 private:
  struct Entry {
    DbRecord record;
    std::shared_ptr<Engine> engine;
  };
  std::map<std::string, Entry> read_cache(bool& corrupt);
  // Adds what the cache file knows and this process does not: a worker may start before a connection exists.
  void merge_cache();
  void save_locked();
  DbSecrets& secrets();

  const std::filesystem::path dir_;
  std::mutex mutex_;  // guards entries_, known_refs_, corrupt_ and the writing of the cache file
  std::map<std::string, Entry> entries_;
  std::set<std::string> known_refs_;  // references this process has seen in the cache or written
  bool corrupt_ = false;              // the file on disk is unreadable: kept aside before it is replaced
  std::once_flag secrets_once_;
  std::unique_ptr<DbSecrets> secrets_;
};

// The manager of this process over `~/.corvane/db`, made (and its cache read) on first use.
DbManager& get_db_manager();

}  // namespace corvane::db
