// The access key in the Secret Service: a real gnome-keyring-daemon on a private session bus, and
// the key file whenever no service answers. The DISABLED_ cases run only inside such a bus: the
// SecretService cases start this binary again under dbus-run-session to run them.
#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/subprocess.hpp"
#include "src/access_crypto/access_store.hpp"
#include "src/access_crypto/fernet.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::access;
using testsupport::read_text;
using testsupport::write_text;

// The store of the private bus; the daemon may still be registering its name when a case starts.
std::unique_ptr<CredentialStore> wait_for_store() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (auto store = platform_credential_store()) return store;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

// Runs the disabled cases matching `filter` in this binary under a private session bus, with an
// unlocked keyring when `keyring`; answers gtest's output.
std::string run_in_private_bus(const std::string& filter, bool keyring, const fs::path& home) {
  const std::string start_keyring =
      keyring ? "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97; " : "";
  common::SubprocessOptions options;
  options.argv = {"dbus-run-session",
                  "--",
                  "sh",
                  "-c",
                  start_keyring + "exec \"$0\" \"$@\"",
                  fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_also_run_disabled_tests",
                  "--gtest_filter=" + filter};
  options.env = common::environment_with({{"HOME", home.string()}});
  options.timeout = std::chrono::minutes(2);
  const auto result = common::run_subprocess(options);
  EXPECT_EQ(result.exit_code, 0) << result.out.text << result.err.text;
  return result.out.text;
}

class SecretService : public testsupport::TempHomeTest {};

TEST_F(SecretService, KeyLivesInTheKeyringWhenOneRuns) {
  EXPECT_THAT(run_in_private_bus("SecretServiceInBus.DISABLED_KeyLivesInTheKeyring", true, home()),
              ::testing::HasSubstr("[  PASSED  ] 1 test."));
}

TEST_F(SecretService, KeyFileWhenNoServiceOwnsTheName) {
  EXPECT_THAT(run_in_private_bus("SecretServiceInBus.DISABLED_NoServiceMeansTheKeyFile", false, home()),
              ::testing::HasSubstr("[  PASSED  ] 1 test."));
}

TEST_F(SecretService, NoSessionBusMeansNoStore) {
  {
    testsupport::ScopedEnv unset("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(platform_credential_store(), nullptr);
  }
  testsupport::ScopedEnv gone("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home() / "no-bus").string());
  EXPECT_EQ(platform_credential_store(), nullptr);
}

// The bus dbus-run-session gave this process, read before any fixture hides it.
const std::optional<std::string> private_bus_address = [] {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address ? std::optional<std::string>(address) : std::nullopt;
}();

class SecretServiceInBus : public testsupport::TempHomeTest {
 protected:
  fs::path dir() const { return home() / ".corvane"; }

 private:
  // TempHomeTest hides the session bus from ordinary tests; these cases run on the private one.
  testsupport::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", private_bus_address};
};

TEST_F(SecretServiceInBus, DISABLED_KeyLivesInTheKeyring) {
  const auto store = wait_for_store();
  ASSERT_NE(store, nullptr) << "no Secret Service on the private bus";

  // Passwords by service and account, as other stores (database passwords) will keep them.
  EXPECT_EQ(store->get_password("corvane-test", "db"), std::nullopt);
  store->set_password("corvane-test", "db", "pässword");
  EXPECT_EQ(store->get_password("corvane-test", "db"), "pässword");
  EXPECT_EQ(store->get_password("corvane-test", "other"), std::nullopt);
  EXPECT_TRUE(store->delete_password("corvane-test", "db"));
  EXPECT_FALSE(store->delete_password("corvane-test", "db"));
  EXPECT_EQ(store->get_password("corvane-test", "db"), std::nullopt);

  // The access key goes into the keyring, not beside the ciphertext.
  save_access("s1", "r1", "tok", "2.2.4");
  EXPECT_FALSE(fs::exists(dir() / "access.key"));
  const auto key = store->get_password(kCredentialService, kCredentialAccount);
  ASSERT_TRUE(key);
  EXPECT_TRUE(is_valid_fernet_key(*key));
  const std::string text = read_text(dir() / "access");
  ASSERT_THAT(text, ::testing::StartsWith("fernet:"));
  EXPECT_EQ(fernet_decrypt(*key, text.substr(7)),
            R"({"session_id":"s1","run_id":"r1","access_token":"tok","version":"2.2.4"})");

  // The reader asks the keyring first: a stray key file does not take over.
  write_text(dir() / "access.key", generate_fernet_key());
  save_access("s2", "r2", "tok2", "2.2.4");
  EXPECT_EQ(store->get_password(kCredentialService, kCredentialAccount), key);
  EXPECT_EQ(load_access().access_token, "tok2");
}

TEST_F(SecretServiceInBus, DISABLED_NoServiceMeansTheKeyFile) {
  EXPECT_EQ(platform_credential_store(), nullptr);
  save_access("s1", "r1", "tok", "2.2.4");
  EXPECT_TRUE(fs::exists(dir() / "access.key"));
  EXPECT_EQ(load_access().access_token, "tok");
}

}  // namespace
