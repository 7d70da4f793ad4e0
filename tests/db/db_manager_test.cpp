// The connection manager over SQLite: normalising and keys, the pool, the cache file and stored passwords.
#include "src/db/db_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "src/db/db_secrets.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_text;
using testsupport::TempHomeTest;
using testsupport::write_text;

// An error text means normalize must reject the record with exactly that message; otherwise key is
// the connection key expected from the normalised record.
struct NormalizeCase {
  const char* name;
  DBInfo info;
  const char* error;  // nullptr: accepted
  const char* key;    // the key when accepted
};

class Normalize : public ::testing::TestWithParam<NormalizeCase> {};

// A rejected record must throw DbError with the exact text, and an accepted one is checked through
// the key built from its normalised form.
TEST_P(Normalize, GivesTheKeyOrTheValidationText) {
  const NormalizeCase& c = GetParam();
  if (c.error) {
    try {
      normalize(c.info);
      FAIL() << "accepted";
    } catch (const DbError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  } else {
    // The key is type:host:port:database after trimming and lower-casing. For example, "MySQL ", "
    // db.local ", 3306, " shop " gives mysql:db.local:3306:shop, and a port that is absent or 0
    // leaves the port field empty, as in postgresql:h::d.
    EXPECT_EQ(connection_key(normalize(c.info)), c.key);
  }
}

DBInfo server(const char* type, const char* host, std::optional<std::int64_t> port, const char* database) {
  DBInfo info;
  info.db_type = type;
  info.host = host;
  info.port = port;
  info.database = database;
  info.username = "alice";
  info.password = "pw";
  return info;
}

// Blank-only fields count as missing. mssql is rejected with the list of supported types, while
// oracle is on that list and fails only at connect, as a later test shows.
INSTANTIATE_TEST_SUITE_P(
    Records, Normalize,
    ::testing::Values(
        NormalizeCase{"mysql_with_blank", server("MySQL ", " db.local ", 3306, " shop "), nullptr,
                      "mysql:db.local:3306:shop"},
        NormalizeCase{"postgres_without_port", server("postgresql", "h", std::nullopt, "d"), nullptr,
                      "postgresql:h::d"},
        NormalizeCase{"port_zero_is_absent", server("postgresql", "h", 0, "d"), nullptr, "postgresql:h::d"},
        NormalizeCase{"mssql", server("mssql", "h", 1, "d"),
                      "Unsupported db_type 'mssql'. Supported: mysql, oracle, postgresql, sqlite.", nullptr},
        NormalizeCase{"no_type", server("  ", "h", 1, "d"), "db_type is required.", nullptr},
        NormalizeCase{"no_database", server("mysql", "h", 1, " "), "database is required.", nullptr},
        NormalizeCase{"no_host", server("mysql", "", 1, "d"), "host is required for non-sqlite connections.", nullptr},
        NormalizeCase{"sqlite_without_path", server("sqlite", "", std::nullopt, "main"),
                      "path is required for sqlite connections.", nullptr}),
    testsupport::CaseName{});

class DbManagerTest : public TempHomeTest {
 protected:
  // The manager's directory under the temporary home; the cache file and the stored secrets live
  // inside it.
  fs::path dir() const { return home() / ".corvane" / "db"; }
  fs::path cache() const { return dir() / "db_cache.json"; }

  // The type is capitalised and followed by a space, so every test that uses this helper also
  // exercises normalisation.
  static DBInfo sqlite(const std::string& path, const char* database = "main") {
    DBInfo info;
    info.db_type = "SQLite ";
    info.path = path;
    info.database = database;
    return info;
  }

  // Every byte under ~/.corvane, to look for a secret in the clear.
  std::string all_files() const {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(home() / ".corvane")) {
      if (entry.is_regular_file()) text += read_text(entry.path());
    }
    return text;
  }
};

TEST_F(DbManagerTest, TildePathBecomesAbsoluteAndConnectingTwiceKeepsOneConnection) {
  DbManager manager(dir());
  // connect returns the key. Connecting the same record again returns the same key and still
  // leaves one entry in the listing.
  const std::string key = manager.connect(sqlite("~/data/a.db"));
  const std::string path = fs::weakly_canonical(home() / "data" / "a.db").string();
  EXPECT_EQ(key, "sqlite:" + path + ":main");
  EXPECT_TRUE(fs::exists(path)) << "parent directories are created";
  EXPECT_EQ(manager.connect(sqlite("~/data/a.db")), key);
  ASSERT_EQ(manager.list_databases().size(), 1u);
  EXPECT_EQ(manager.list_databases()[0].path, path);
  // A SQLite record carries its path and no host.
  EXPECT_FALSE(manager.list_databases()[0].host.has_value());
}

TEST_F(DbManagerTest, CacheFileIsPrivateAndHoldsAReferenceInsteadOfThePassword) {
  DBInfo info = sqlite("~/a.db");
  info.username = "bob";
  // The password holds a quote, spaces and key=value text, and searching every file for part of it
  // shows whether any file stores it in plain form.
  info.password = "p' host=evil x";
  {
    // The manager is destroyed at the end of this scope, before the file checks below.
    DbManager manager(dir());
    manager.connect(info);
  }
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  // Only the owner may read or write the cache file (0600) and the directory (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const json doc = json::parse(read_text(cache()));
  const json& record = doc["connections"].begin().value();
  EXPECT_FALSE(record.contains("password"));
  ASSERT_TRUE(record.contains("password_ref"));
  EXPECT_EQ(all_files().find("host=evil"), std::string::npos);

  DbSecrets secrets(dir());
  // The password is read back from the secrets store through the reference that the cache keeps.
  EXPECT_EQ(secrets.get(record["password_ref"].get<std::string>()), "p' host=evil x");
}

TEST_F(DbManagerTest, ClearLegacyPasswordMovesAtTheNextSaveAndUnusedReferencesAreDropped) {
  const std::string path = (home() / "a.db").string();
  // Writes a cache in which the password is stored in plain form. The manager loads it, and the
  // next save, caused here by connecting another database, moves the password into the secrets
  // store and leaves only a reference in the cache.
  write_text(cache(),
             json{{"connections",
                   {{"sqlite:" + path + ":main",
                     {{"db_type", "sqlite"}, {"path", path}, {"database", "main"}, {"password", "legacy-pw"}}}}}}
                 .dump());
  DbManager manager(dir());
  ASSERT_TRUE(manager.has_database_info("sqlite:" + path + ":main"));
  manager.connect(sqlite("~/b.db"));
  EXPECT_EQ(all_files().find("legacy-pw"), std::string::npos);
  const json doc = json::parse(read_text(cache()));
  const std::string ref = doc["connections"]["sqlite:" + path + ":main"]["password_ref"];
  EXPECT_EQ(DbSecrets(dir()).get(ref), "legacy-pw");

  // Disconnecting that entry also deletes its stored secret, so the reference no longer resolves.
  manager.disconnect("sqlite:" + path + ":main");
  EXPECT_EQ(DbSecrets(dir()).get(ref), std::nullopt) << "a forgotten connection's secret goes too";
}

TEST_F(DbManagerTest, AnotherManagerOpensACachedKeyWithoutConnecting) {
  // A second manager over the same directory finds the key in the cache and opens the engine on
  // demand, without connect being called.
  const std::string key = DbManager(dir()).connect(sqlite("~/a.db"));
  DbManager restarted(dir());
  auto lease = restarted.get_engine(key)->acquire();
  lease->run("CREATE TABLE t (x INTEGER)", {});
  EXPECT_EQ(restarted.list_tables(key), std::vector<std::string>{"t"});
}

TEST_F(DbManagerTest, UnknownKeyRereadsTheCacheOnceBeforeAnsweringNotConnected) {
  DbManager worker(dir());  // started before the connection was made
  const std::string key = DbManager(dir()).connect(sqlite("~/a.db"));
  // The worker has not seen this key, so get_engine rereads the cache and finds it there.
  EXPECT_NO_THROW(worker.get_engine(key));
  try {
    // A key that is in neither memory nor the cache throws NotConnected, with the key quoted in
    // the text.
    worker.get_engine("sqlite:/nowhere:main");
    FAIL();
  } catch (const NotConnected& error) {
    EXPECT_STREQ(error.what(), "Database connection 'sqlite:/nowhere:main' is not connected.");
  }
}

TEST_F(DbManagerTest, CorruptCacheIsIgnoredThenKeptAsideAndReplaced) {
  write_text(cache(), "{not json");
  DbManager manager(dir());
  EXPECT_TRUE(manager.list_databases().empty());
  manager.connect(sqlite("~/a.db"));
  EXPECT_TRUE(json::parse(read_text(cache()))["connections"].is_object());
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(dir())) {
    // The kept copy's name begins with db_cache.json.corrupt-. Exactly one copy is expected, and
    // it holds the original bytes unchanged.
    if (entry.path().filename().string().rfind("db_cache.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(read_text(entry.path()), "{not json");
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(DbManagerTest, UpdateToAnotherPathGivesANewKeyAndForgetsTheOld) {
  DbManager manager(dir());
  const std::string old_key = manager.connect(sqlite("~/a.db"));
  // Updating a key that was never connected throws NotConnected instead of creating a connection.
  EXPECT_THROW(manager.update_database("sqlite:/nowhere:main", sqlite("~/b.db")), NotConnected);
  const std::string new_key = manager.update_database(old_key, sqlite("~/b.db"));
  EXPECT_NE(new_key, old_key);
  EXPECT_FALSE(manager.has_database_info(old_key));
  EXPECT_TRUE(manager.has_database_info(new_key));
  // disconnect reports true the first time and false once the key is gone.
  EXPECT_TRUE(manager.disconnect(new_key));
  EXPECT_FALSE(manager.disconnect(new_key));
  EXPECT_TRUE(manager.list_databases().empty());
}

TEST_F(DbManagerTest, OracleAndUnreachableFilesFailWithoutALeftoverConnection) {
  DbManager manager(dir());
  DBInfo oracle;
  oracle.db_type = "oracle";
  oracle.host = "h";
  oracle.database = "svc";
  try {
    manager.connect(oracle);
    FAIL();
  } catch (const DbError& error) {
    EXPECT_STREQ(error.what(), "Oracle client is not available in this build.");
  }
  // A file of 4096 'x' bytes is not a SQLite database, so connecting to it fails. Neither this
  // failure nor the oracle one leaves a connection behind or creates a cache file.
  write_text(home() / "not-a-db", std::string(4096, 'x'));
  EXPECT_THROW(manager.connect(sqlite("~/not-a-db")), DbError);
  EXPECT_TRUE(manager.list_databases().empty());
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(DbManagerTest, MemoryDatabaseIsOneSharedHandle) {
  DbManager manager(dir());
  // The :memory: path is kept as it is instead of being made absolute, which gives the key
  // sqlite::memory::main.
  const std::string key = manager.connect(sqlite(":memory:"));
  EXPECT_EQ(key, "sqlite::memory::main");
  // The table is created through one lease and still seen by list_tables, so every use of this key
  // reaches the same in-memory database.
  manager.get_engine(key)->acquire()->run("CREATE TABLE t (x)", {});
  EXPECT_EQ(manager.list_tables(key), std::vector<std::string>{"t"});
}

}  // namespace
}  // namespace corvane::db
