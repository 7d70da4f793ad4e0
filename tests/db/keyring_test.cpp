// Database passwords in the Secret Service: a real gnome-keyring-daemon on a private session bus. The
// DISABLED_ case runs only inside such a bus: the outer case starts this binary again under dbus-run-session.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "common/env.hpp"
#include "common/subprocess.hpp"
#include "src/access_crypto/access_store.hpp"
#include "src/db/db_manager.hpp"
#include "src/db/db_secrets.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;

// Runs in the child started by the outer case. It tries for the store up to 100 times, 100 ms
// apart. The ref is the 32 characters after the 17-character password_ref marker in the cache
// file; the keyring entry for that ref must hold the password while connected and be gone after
// disconnect.
TEST(DbSecretsInBus, DISABLED_PasswordLivesInTheKeyringAndLeavesWithItsConnection) {
  std::unique_ptr<access::CredentialStore> store;
  for (int attempt = 0; attempt < 100 && !store; ++attempt) {
    store = access::platform_credential_store();  // the daemon may still be taking its name
    if (!store) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(store) << "no Secret Service on the private bus";
  const fs::path dir = common::home_dir() / ".corvane" / "db";
  DbManager manager(dir);
  DBInfo info;
  info.db_type = "sqlite";
  info.path = (common::home_dir() / "a.db").string();
  info.database = "main";
  info.password = "in-the-keyring";
  const std::string key = manager.connect(info);
  const std::string cache = testsupport::read_text(dir / "db_cache.json");
  const auto at = cache.find("\"password_ref\": \"");
  ASSERT_NE(at, std::string::npos) << cache;
  const std::string ref = cache.substr(at + 17, 32);
  // Absence of the credentials file shows the password went to the keyring and not to the file
  // store.
  EXPECT_FALSE(fs::exists(dir / "credentials.json")) << "the keyring took the secret";
  EXPECT_EQ(store->get_password(access::kCredentialService, DbSecrets::account(ref)), "in-the-keyring");
  manager.disconnect(key);
  EXPECT_EQ(store->get_password(access::kCredentialService, DbSecrets::account(ref)), std::nullopt);
}

class DbSecretsKeyring : public testsupport::TempHomeTest {};

// The shell script unlocks a fresh gnome-keyring-daemon on the private bus and exits 97 if that
// fails. It then execs $0, the path of this binary, with the gtest flags that run only the
// DISABLED_ case. HOME points the child at this test's temporary home, and exactly one passed test
// is expected.
TEST_F(DbSecretsKeyring, PasswordGoesToTheSecretServiceWhenOneRuns) {
  common::SubprocessOptions options;
  options.argv = {"dbus-run-session",
                  "--",
                  "sh",
                  "-c",
                  "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97; "
                  "exec \"$0\" \"$@\"",
                  fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_also_run_disabled_tests",
                  "--gtest_filter=DbSecretsInBus.*"};
  options.env = common::environment_with({{"HOME", home().string()}});
  options.timeout = std::chrono::minutes(2);
  const auto result = common::run_subprocess(options);
  EXPECT_EQ(result.exit_code, 0) << result.out.text << result.err.text;
  EXPECT_THAT(result.out.text, ::testing::HasSubstr("[  PASSED  ] 1 test."));
}

}  // namespace
}  // namespace corvane::db
