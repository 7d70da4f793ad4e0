/*
 * Keeps connection records for databases in a JSON cache on disk and one connection pool per
 * record in memory. DbManager maps a connection key to an Entry holding the record and, once used,
 * an Engine; connect and disconnect rewrite db_cache.json under a cross-process lock after storing
 * passwords through DbSecrets, while get_engine and the info lookups reread the file to pick up
 * entries written by other processes. Engine hands out Leases that return their Connection to a
 * bounded idle list when destroyed, and dispose empties the pool so later releases close
 * connections instead of keeping them. The cache file holds only each password's reference.
 */
#include "src/db/db_manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json_util.hpp"
#include "common/time_format.hpp"
#include "src/access_crypto/access_store.hpp"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// 16 MiB, passed as the size limit both to open_regular_file and to the JSON parser.
constexpr std::size_t MAX_CACHE_BYTES = 16 << 20;
// MAX_IDLE bounds the connections an engine keeps for reuse; MAX_OPEN bounds those open at once.
constexpr std::size_t MAX_IDLE = 4;
constexpr std::size_t MAX_OPEN = 8;  // one parallel tool batch

// Serialises writers of the cache across processes (several server processes may share a home).
class DirLock {
 public:
  // Opens or creates .lock in the directory and blocks on an exclusive flock; closing the
  // descriptor in the destructor releases it.
  explicit DirLock(const fs::path& dir) : fd_(::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

// A missing file gives nullopt with unreadable false; any other open failure sets unreadable,
// which read_cache reports as corrupt so the next save moves the file aside.
std::optional<std::string> read_capped(const fs::path& path, bool& unreadable) {
  unreadable = false;
  const int fd = common::open_regular_file(path, MAX_CACHE_BYTES);
  if (fd < 0) {
    unreadable = errno != ENOENT;
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Empty or unset optional fields are left out, and the password itself is never written, only
// password_ref.
ordered_json cache_record(const DbRecord& record) {
  ordered_json value = ordered_json::object();
  value["db_type"] = record.db_type;
  value["database"] = record.database;
  if (!record.host.empty()) value["host"] = record.host;
  if (record.port) value["port"] = *record.port;
  if (!record.path.empty()) value["path"] = record.path;
  if (!record.username.empty()) value["username"] = record.username;
  if (!record.password_ref.empty()) value["password_ref"] = record.password_ref;
  if (record.read_only) value["read_only"] = true;
  return value;
}

}  // namespace

// ---- Engine ----

Engine::Engine(DbRecord record)
    : record_(std::move(record)), max_open_(record_.path == ":memory:" ? 1 : MAX_OPEN) {}  // one memory db

Engine::~Engine() = default;

// The shared_ptr keeps the engine alive as long as any lease, so release always has a pool to
// return to.
Engine::Lease::Lease(std::shared_ptr<Engine> engine, std::unique_ptr<Connection> connection)
    : engine_(std::move(engine)), connection_(std::move(connection)) {}

Engine::Lease::~Lease() {
  // A moved-from lease holds no connection and releases nothing.
  if (engine_ && connection_) engine_->release(std::move(connection_));
}

// Reuses the newest idle connection if it is still alive, otherwise opens a new one while fewer
// than max_open_ are open, otherwise waits for a release. open_ is raised before the unlocked
// open, so concurrent callers cannot pass the cap. The engine must be owned by a shared_ptr for
// shared_from_this.
Engine::Lease Engine::acquire() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (connection->alive()) return Lease(shared_from_this(), std::move(connection));
      // A dead idle connection is closed and its slot freed before trying again.
      connection.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < max_open_) {
      ++open_;
      lock.unlock();
      try {
        return Lease(shared_from_this(), open_connection(record_));
      } catch (...) {
        // On a failed open the slot is returned and one waiter is woken to try, then the error
        // propagates.
        lock.lock();
        --open_;
        freed_.notify_one();
        throw;
      }
    }
    freed_.wait(lock);
  }
}

void Engine::release(std::unique_ptr<Connection> connection) {
  std::unique_lock lock(mutex_);
  // A connection is kept only if the engine is not disposed, the connection reports itself
  // reusable and the idle list has room; otherwise its slot is freed.
  const bool keep = !disposed_ && connection->reusable() && (idle_.size() < MAX_IDLE || max_open_ == 1);
  if (keep) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  freed_.notify_one();
  lock.unlock();
  // A discarded connection is closed only after the mutex is released.
  connection.reset();
}

// Marks the engine disposed and takes every idle connection, which close when closing is destroyed
// after the lock is released. Connections still leased stay open until their lease ends, when
// release discards them.
void Engine::dispose() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    disposed_ = true;
    closing.swap(idle_);
    open_ -= closing.size();
  }
}

// ---- DbManager ----

DbManager::DbManager(fs::path dir) : dir_(std::move(dir)) {
  // Loads the cache once at construction and records every password reference it names, for the
  // first save's cleanup.
  entries_ = read_cache(corrupt_);
  for (const auto& [key, entry] : entries_) {
    if (!entry.record.password_ref.empty()) known_refs_.insert(entry.record.password_ref);
  }
}

DbManager::~DbManager() {
  dispose_all();
}

DbSecrets& DbManager::secrets() {
  // Built once on first use; if the platform credential store throws, DbSecrets is given a null
  // store.
  std::call_once(secrets_once_, [this] {
    std::unique_ptr<access::CredentialStore> store;
    try {
      store = access::platform_credential_store();
    } catch (const std::exception&) {
      store.reset();  // no store: the encrypted file serves
    }
    secrets_ = std::make_unique<DbSecrets>(dir_, std::move(store));
  });
  return *secrets_;
}

// A document that is not an object marks the cache corrupt; an object without a connections object
// yields no entries and is not corrupt. Entries are re-keyed by connection_key of the normalised
// record, so stored keys are not trusted, and two that normalise alike keep the last one iterated.
std::map<std::string, DbManager::Entry> DbManager::read_cache(bool& corrupt) {
  std::map<std::string, Entry> entries;
  bool unreadable = false;
  const auto text = read_capped(dir_ / "db_cache.json", unreadable);
  corrupt = unreadable;
  if (!text) return entries;
  const json doc = common::parse_json_or_discarded(*text, common::kMaxJsonDepth, MAX_CACHE_BYTES);
  if (!doc.is_object()) {
    corrupt = true;
    return entries;
  }
  const auto connections = doc.find("connections");
  if (connections == doc.end() || !connections->is_object()) return entries;
  for (const auto& [stored_key, value] : connections->items()) {
    try {
      DbRecord record = normalize(info_from_json(value));
      const auto ref = value.find("password_ref");
      if (ref != value.end() && ref->is_string()) record.password_ref = ref->get<std::string>();
      const std::string key = connection_key(record);
      entries[key] = Entry{std::move(record), nullptr};
    } catch (const DbError&) {
      // An entry that no longer normalises is skipped, as a hand-edited file may hold one.
    }
  }
  return entries;
}

// The file is read before taking the lock; emplace adds only keys not yet present, leaving
// existing entries and their engines untouched.
void DbManager::merge_cache() {
  bool corrupt = false;
  auto entries = read_cache(corrupt);
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : entries) {
    if (!entry.record.password_ref.empty()) known_refs_.insert(entry.record.password_ref);
    entries_.emplace(key, std::move(entry));
  }
}

// Called with mutex_ held by connect and disconnect.
void DbManager::save_locked() {
  common::ensure_directory(dir_, 0700);
  DirLock dir_lock(dir_);
  // Secrets first: the cache never names a reference whose secret is not stored yet.
  std::set<std::string> refs;
  for (auto& [key, entry] : entries_) {
    DbRecord& record = entry.record;
    // A new plain password is stored and its reference recorded; the record also keeps the plain
    // password, so an engine built later need not fetch it.
    if (record.password_ref.empty() && !record.password.empty()) record.password_ref = secrets().put(record.password);
    if (!record.password_ref.empty()) refs.insert(record.password_ref);
  }
  const fs::path path = dir_ / "db_cache.json";
  // A cache found corrupt or unreadable is renamed with a local timestamp suffix before being
  // overwritten, and the flag is cleared so this happens once.
  if (corrupt_) {
    const std::string kept =
        path.string() + ".corrupt-" + common::format_local_time(common::Clock::now(), "%Y%m%d-%H%M%S");
    std::error_code ignored;
    fs::rename(path, kept, ignored);
    corrupt_ = false;
  }
  ordered_json connections = ordered_json::object();
  for (const auto& [key, entry] : entries_) connections[key] = cache_record(entry.record);
  // Written atomically with mode 0600, two-space indentation and a trailing newline.
  common::write_file_atomic(path, common::dump_json(ordered_json{{"connections", connections}}, 2) + "\n", 0600);
  // keep_only gets the references now in use and those known before this save; afterwards only the
  // in-use set is remembered.
  std::set<std::string> candidates = known_refs_;
  secrets().keep_only(refs, candidates);
  known_refs_ = refs;
}

// The record is normalised and a connection opened and tested before the lock is taken, so a
// failed connect throws without touching the cache or the old entry.
std::string DbManager::connect(const DBInfo& info) {
  const DbRecord record = normalize(info);
  const std::string key = connection_key(record);
  auto engine = std::make_shared<Engine>(record);
  // The returned lease is a temporary, destroyed at the end of this statement, which puts the
  // tested connection back in the idle list.
  engine->acquire();  // opens and tests one handle, which then waits in the pool
  std::shared_ptr<Engine> old;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    old = std::move(entry.engine);
    entry = Entry{record, engine};
    save_locked();
  }
  // The replaced pool is disposed outside the lock.
  if (old) old->dispose();
  return key;
}

bool DbManager::disconnect(const std::string& key) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    // An unknown key returns false without rewriting the cache.
    if (it == entries_.end()) return false;
    engine = std::move(it->second.engine);
    entries_.erase(it);
    save_locked();
  }
  if (engine) engine->dispose();
  return true;
}

std::string DbManager::update_database(const std::string& key, const DBInfo& info) {
  if (!has_database_info(key)) throw NotConnected(key);
  // Connects with the new info first, so a failed connect leaves the old entry in place; the old
  // key is removed only when the key changed.
  const std::string new_key = connect(info);
  if (new_key != key) disconnect(key);
  return new_key;
}

// Returns the stored engine, or builds one from the record; a missing key triggers one merge from
// disk and a retry, and a second miss throws NotConnected. The secret lookup and the connection
// test run without the lock.
std::shared_ptr<Engine> DbManager::get_engine(const std::string& key) {
  DbRecord record;
  for (int attempt = 0;; ++attempt) {
    std::unique_lock lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second.engine) return it->second.engine;
      record = it->second.record;
      break;
    }
    lock.unlock();
    if (attempt > 0) throw NotConnected(key);
    merge_cache();
  }
  if (record.password.empty() && !record.password_ref.empty()) {
    auto secret = secrets().get(record.password_ref);
    if (!secret) throw DbError("The stored password of database connection '" + key + "' is missing.");
    record.password = std::move(*secret);
  }
  auto engine = std::make_shared<Engine>(record);
  engine->acquire();
  std::shared_ptr<Engine> winner;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (!it->second.engine) {
        // The fetched password is kept in the record so a later rebuild skips the secret store.
        it->second.engine = engine;
        it->second.record.password = record.password;
      }
      winner = it->second.engine;
    }
  }
  // Disposing the losing engine closes its tested idle connection.
  if (winner != engine) engine->dispose();  // another thread stored its pool first
  // The entry was removed while the engine was being built.
  if (!winner) throw NotConnected(key);
  return winner;
}

std::vector<PublicDescription> DbManager::list_databases() {
  std::lock_guard lock(mutex_);
  std::vector<PublicDescription> list;
  for (const auto& [key, entry] : entries_) list.push_back(describe(entry.record));
  return list;
}

PublicDescription DbManager::get_database_info(const std::string& key) {
  // Looks in memory, then merges the disk cache once and looks again before throwing NotConnected.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(key);
      if (it != entries_.end()) return describe(it->second.record);
    }
    if (attempt == 0) merge_cache();
  }
  throw NotConnected(key);
}

bool DbManager::has_database_info(const std::string& key) {
  // Only NotConnected means absent; any other error passes through.
  try {
    get_database_info(key);
    return true;
  } catch (const NotConnected&) {
    return false;
  }
}

std::vector<std::string> DbManager::list_tables(const std::string& key) {
  const auto engine = get_engine(key);
  // The lease keeps the connection out of the pool until the function returns.
  auto lease = engine->acquire();
  return lease->list_tables();
}

// Engines are moved out under the lock and disposed outside it; entries remain without engines, so
// get_engine would build new pools for them.
void DbManager::dispose_all() {
  std::vector<std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_) {
      if (entry.engine) engines.push_back(std::move(entry.engine));
    }
  }
  for (const auto& engine : engines) engine->dispose();
}

DbManager& get_db_manager() {
  // A function-local static, so it is built on the first call and destroyed at exit, which
  // disposes every pool.
  static DbManager manager(common::home_dir() / ".corvane" / "db");
  return manager;
}

}  // namespace corvane::db
