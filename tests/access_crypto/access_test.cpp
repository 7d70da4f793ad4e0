/*
 * Tests the Fernet primitives, the access store and the plug-in slot loader. Fernet is checked
 * against the published vector and against tampered tokens, wrong keys and malformed text. The
 * store tests save and load the access record through the key file under a temporary home, with
 * the session bus hidden so no real keyring is reached. Two store doubles show when a credential
 * store is used and when the key file takes over. The plug-in tests check that one factory call is
 * shared across threads and that a missing plug-in reports the same error every time.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/base64.hpp"
#include "src/access_crypto/access_store.hpp"
#include "src/access_crypto/fernet.hpp"
#include "common/plugin.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace corvane::access;
using testsupport::read_text;
using testsupport::write_text;

// The published Fernet vector: 1985-10-26T01:20:00-07:00, IV 00..0f, "hello".
constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// Sixteen bytes 0x00 to 0x0f, the IV that the published vector uses.
std::string vector_iv() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv += static_cast<char>(i);
  return iv;
}

TEST(Fernet, PublishedVector) {
  // Passing a fixed timestamp and IV makes encryption deterministic, so the token must match the
  // vector exactly.
  EXPECT_EQ(fernet_encrypt(kVectorKey, "hello", 499162800, vector_iv()), kVectorToken);
  EXPECT_EQ(fernet_decrypt(kVectorKey, kVectorToken), "hello");
}

TEST(Fernet, RejectsTamperingWrongKeysAndGarbage) {
  const std::string key = generate_fernet_key();
  const std::string token = fernet_encrypt(key, "secret");
  EXPECT_EQ(fernet_decrypt(key, token), "secret");
  // A fresh key cannot authenticate the token, so decryption yields an empty optional instead of
  // throwing.
  EXPECT_FALSE(fernet_decrypt(generate_fernet_key(), token));
  std::string raw = *common::base64url_decode(token);
  // A Fernet token is a version byte, an 8-byte timestamp and a 16-byte IV, then the ciphertext,
  // so byte 30 falls inside the ciphertext and flipping it must fail the HMAC check.
  raw[30] ^= 1;  // a ciphertext bit
  EXPECT_FALSE(fernet_decrypt(key, common::base64url_encode(raw)));
  // Empty text, non-base64 text and too-short tokens must all decrypt to nothing rather than
  // throw.
  for (const char* bad : {"", "not base64!", "gAAAAA==", "AAAA"}) EXPECT_FALSE(fernet_decrypt(key, bad)) << bad;
  EXPECT_FALSE(is_valid_fernet_key("c2hvcnQ="));
  // Decryption returns nothing on a bad key, but encryption with a key of the wrong size throws.
  EXPECT_THROW(fernet_encrypt("c2hvcnQ=", "x"), std::invalid_argument);
}

class AccessStoreTest : public testsupport::TempHomeTest {
 protected:
  // The key file's tests; a desktop session's own keyring is never touched.
  testsupport::ScopedEnv no_session_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  std::filesystem::path dir() const { return home() / ".corvane"; }
  mode_t mode_of(const std::filesystem::path& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Masks off the file-type bits so the result compares directly with octal permissions such as
    // 0600.
    return st.st_mode & 0777;
  }
};

TEST_F(AccessStoreTest, FirstSaveCreatesPrivateKeyFileAndFernetText) {
  save_access("s1", "r1", "tok", "2.2.4");
  EXPECT_EQ(mode_of(dir() / "access.key"), 0600u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  const std::string text = read_text(dir() / "access");
  // The stored text is the "fernet:" scheme tag followed by the token on one line, with no
  // trailing newline; substr(7) below strips the tag.
  EXPECT_THAT(text, ::testing::StartsWith("fernet:"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The plaintext is the compact record in field order.
  const std::string key = read_text(dir() / "access.key");
  EXPECT_EQ(fernet_decrypt(key, text.substr(7)),
            R"({"session_id":"s1","run_id":"r1","access_token":"tok","version":"2.2.4"})");
}

TEST_F(AccessStoreTest, SecondSaveReplacesFirstAndNonAsciiRoundTrips) {
  save_access("s1", "r1", "old", "2.2.4");
  save_access("会话-1", "r2", "new", "2.2.4");
  const auto loaded = load_access();
  EXPECT_EQ(loaded.session_id, "会话-1");
  EXPECT_EQ(loaded.run_id, "r2");
  EXPECT_EQ(loaded.access_token, "new");
  EXPECT_EQ(loaded.version, "2.2.4");
}

TEST_F(AccessStoreTest, KeyFileModeIsReappliedOnRead) {
  save_access("s", "r", "t", "v");
  ::chmod((dir() / "access.key").c_str(), 0644);
  // Loading alone must reset the key file to 0600.
  load_access();
  EXPECT_EQ(mode_of(dir() / "access.key"), 0600u);
}

TEST_F(AccessStoreTest, EveryReadFailureHasOneMessage) {
  const auto expect_undecryptable = [&](const std::string& why) {
    try {
      load_access();
      ADD_FAILURE() << why;
    } catch (const AccessError& e) {
      EXPECT_STREQ(e.what(), kUndecryptable) << why;
    }
  };
  expect_undecryptable("no key, no file");
  save_access("s", "r", "t", "v");
  const std::string good = read_text(dir() / "access");
  // Each of these is an unknown scheme, has no scheme separator, or is a fernet payload that does
  // not decrypt, and all of them must produce the same kUndecryptable message.
  for (const char* text : {"dpapi:AAAA", "nocolon", "fernet:garbage", "other:xyz"}) {
    write_text(dir() / "access", text);
    expect_undecryptable(text);
  }
  write_text(dir() / "access", good);
  // A valid ciphertext paired with a key of the wrong size is also reported with that one message.
  write_text(dir() / "access.key", "c2hvcnQ=");
  expect_undecryptable("short key");
}

// A store that fails: the key file must take over.
class BrokenStore : public CredentialStore {
 public:
  std::optional<std::string> get_password(const std::string&, const std::string&) override {
    // Throwing on every read simulates a store that is present but unusable.
    throw std::runtime_error("locked");
  }
  void set_password(const std::string&, const std::string&, const std::string&) override {}
  bool delete_password(const std::string&, const std::string&) override { return false; }
};

// A working in-memory store.
class MemoryStore : public CredentialStore {
 public:
  std::optional<std::string> value;
  std::optional<std::string> get_password(const std::string& s, const std::string& a) override {
    EXPECT_EQ(s, "corvane");
    EXPECT_EQ(a, "access-token-fernet-key");
    return value;
  }
  void set_password(const std::string&, const std::string&, const std::string& secret) override { value = secret; }
  // Reports whether a value was actually removed, and clears the value either way.
  bool delete_password(const std::string&, const std::string&) override { return std::exchange(value, {}).has_value(); }
};

TEST_F(AccessStoreTest, CredentialStoreIsUsedWhenItWorks) {
  MemoryStore store;
  // The first call creates a key and stores it; the second returns the stored one, and no key file
  // appears.
  const std::string key = fernet_key(dir(), &store);
  EXPECT_EQ(store.value, key);
  EXPECT_EQ(fernet_key(dir(), &store), key);
  EXPECT_FALSE(std::filesystem::exists(dir() / "access.key"));

  BrokenStore broken;
  // With the store failing, a key file is created and then reused, so repeated calls give the same
  // key.
  const std::string fallback = fernet_key(dir(), &broken);
  EXPECT_TRUE(std::filesystem::exists(dir() / "access.key"));
  EXPECT_EQ(fernet_key(dir(), &broken), fallback);

  store.value = "c2hvcnQ=";  // a stored key of the wrong size also switches to the file
  // The invalid stored value is ignored, and the key file written earlier supplies the key again.
  EXPECT_EQ(fernet_key(dir(), &store), fallback);
}

// The plug-in loader: a first use from many threads at once asks the factory once and shares its
// answer; a plug-in file that is not there gives its reason, the same on every later use.
struct Probe {
  int id = 7;
};
// Counts factory calls across all threads; the test expects exactly one.
std::atomic<int> g_probe_factory_calls{0};
const Probe* slow_probe_factory() {
  ++g_probe_factory_calls;
  // The delay keeps the first call running while the other threads reach the slot, so they overlap
  // with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One static instance, so every successful lookup must return this same address.
  static const Probe probe;
  return &probe;
}

TEST(PluginSlot, ManyThreadsOfAFirstUseShareOneFactoryCall) {
  common::plugin::Slot<Probe> slot("probe", "corvane_probe_plugin", &slow_probe_factory);
  std::vector<const Probe*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&slot, &seen, i] {
      std::string error;
      seen[i] = slot.get(error);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(g_probe_factory_calls.load(), 1);
  for (const Probe* probe : seen) {
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe, seen[0]);
  }
}

TEST(PluginSlot, AMissingPlugInGivesItsReasonOnEveryUse) {
  // No factory is given, so the slot must load the named shared object and fail when it is absent.
  common::plugin::Slot<Probe> slot("no-such-plugin", "corvane_probe_plugin", nullptr);
  std::string error, again;
  EXPECT_EQ(slot.get(error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("/lib/corvane-no-such-plugin.so: cannot open shared object file"));
  EXPECT_EQ(slot.get(again), nullptr);
  // The second lookup must report the identical reason instead of a new or empty one.
  EXPECT_EQ(again, error);
}

}  // namespace
