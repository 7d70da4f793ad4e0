/*
 * Exercises session storage under the temporary home that TempHomeTest supplies: id validation and
 * generation, saving and loading a session's metadata and transcript, listing saved sessions,
 * appending timestamped history turns, and mapping paths between Windows and WSL forms. Tests
 * build state either through the save and append functions or by writing meta.json and
 * history.json directly with write_text. They then read it back through the load and list
 * functions or by parsing the files. The path-mapping table runs once for each setting of an
 * environment switch, which ScopedEnv holds for the length of one loop pass.
 */
#include "src/session.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "src/path_mapping.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::HasSubstr;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::write_text;

using SessionTest = testsupport::TempHomeTest;

// Builds a stored user message event; SaveAndLoadRoundTrip compares loaded events against these
// objects, and later saves take their preview from its content.
ordered_json user_event(const std::string& content) {
  return {{"id", "evt_0000000000000001"},
          {"timestamp", "2025-03-01T14:05:09"},
          {"kind", "message"},
          {"role", "user"},
          {"content", content}};
}

// Checks only the shape of a timestamp, not its digits; the 'T' at index 10 tells these history
// stamps apart from meta.json's created_at, which has a space there.
bool is_local_iso_time(const std::string& text) {
  // year-month-dayThour:minute:second
  if (text.size() != 19 || text[10] != 'T') return false;
  for (std::size_t i : {4u, 7u}) {
    if (text[i] != '-') return false;
  }
  return text[13] == ':' && text[16] == ':';
}

// The accepted and rejected lists pin the id rules: up to 128 characters is fine and 129 is not, a
// leading dot, dash or underscore is refused, and so are separators, a space, '..', an empty id
// and a non-ASCII letter. Every refusal carries the same message.
TEST_F(SessionTest, SessionIdRules) {
  const std::string longest(128, 'a');
  // Each const char* in the list becomes its own std::string copy; longest.c_str() stays valid
  // because longest lives for the whole test.
  for (const std::string id : {"abc", "A.b-c_1", longest.c_str(), "0"}) {
    EXPECT_EQ(corvane::validate_session_id(id), id);
  }
  // Named, so the pointers in the list below never outlive the strings they point into.
  const std::string too_long(129, 'a');
  for (const std::string id : {".x", "-x", "_x", "a/b", "", too_long.c_str(), "a\\b", "a b", "..", "é"}) {
    try {
      corvane::validate_session_id(id);
      ADD_FAILURE() << "accepted " << id;
    } catch (const corvane::InvalidSessionId& error) {
      EXPECT_STREQ(error.what(), "session_id contains unsupported characters");
    }
  }
  // Generated ids are 32 lowercase hex characters, and two calls in a row must differ.
  const std::string fresh = corvane::new_session_id();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fresh, corvane::new_session_id());
}

// Each entry point must reject a traversal-shaped or empty id before creating anything, so
// is_empty would fail even if only the sessions directory had been made first.
TEST_F(SessionTest, InvalidIdIsRefusedBeforeAnyPathIsTouched) {
  EXPECT_THROW(corvane::save_session({}, {}, "m", std::string("../escape")), corvane::InvalidSessionId);
  EXPECT_THROW(corvane::append_history_events("../escape", ordered_json::array({{{"type", "user"}}})),
               corvane::InvalidSessionId);
  EXPECT_THROW(corvane::load_session("a/../../b"), corvane::InvalidSessionId);
  EXPECT_THROW(corvane::load_chat_history(""), corvane::InvalidSessionId);
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(SessionTest, SaveAndLoadRoundTrip) {
  std::vector<ordered_json> events = {user_event("Fix\nthe " + std::string(200, 'x') + " é"),
                                      {{"id", "evt_2"}, {"kind", "message"}, {"role", "user"}, {"content", "later"}}};
  const std::vector<ordered_json> operations = {{{"id", "op_1"}, {"kind", "snip_span"}}};
  // With no id given, save_session makes one and returns it; the trailing argument is stored as
  // the workspace.
  const std::string id = corvane::save_session(events, operations, "model-x", std::nullopt, std::string("/w"));
  EXPECT_EQ(id.size(), 32u);

  const fs::path dir = home() / ".corvane" / "sessions" / id;
  // The top-level directory is owner-only; masking with perms::all drops special bits before the
  // comparison.
  EXPECT_EQ(fs::status(home() / ".corvane").permissions() & fs::perms::all, fs::perms::owner_all);
  // Parsing as ordered_json keeps key order, so keys checks the exact order in which meta.json was
  // written.
  const auto meta = nlohmann::ordered_json::parse(read_text(dir / "meta.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "model", "created_at", "saved_at", "workspace", "message_count",
                                            "preview"}));
  EXPECT_EQ(meta["message_count"], 2);
  EXPECT_EQ(meta["workspace"], "/w");
  // The preview turns the newline into a space and stops at 120 characters: "Fix the " is 8
  // characters plus 112 x's, so the remaining x's and the 'é' are cut.
  EXPECT_EQ(meta["preview"], "Fix the " + std::string(112, 'x'));
  EXPECT_EQ(meta["created_at"].get<std::string>()[10], ' ');
  // meta.json is indented by two spaces with one key per line.
  EXPECT_THAT(read_text(dir / "meta.json"), HasSubstr("\n  \"id\": "));
  EXPECT_THAT(read_text(dir / "transcript.jsonl"), HasSubstr("x é\""));
  const std::string transcript = read_text(dir / "transcript.jsonl");
  // The transcript holds one newline-terminated line per event, so two events give two newlines.
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 2);

  const auto loaded = corvane::load_session(id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->events, events);
  EXPECT_EQ(loaded->operations, operations);
  EXPECT_EQ(loaded->model, "model-x");
}

// An explicit id becomes the directory name and is returned. Saving again keeps created_at from
// the existing meta.json, while saved_at, model and preview are rewritten.
TEST_F(SessionTest, CreatedAtIsKeptAndSavedAtRenewed) {
  const std::string id = corvane::save_session({}, {}, "m1", std::string("keep-me"));
  const fs::path meta_path = home() / ".corvane" / "sessions" / "keep-me" / "meta.json";
  auto meta = nlohmann::ordered_json::parse(read_text(meta_path));
  // An omitted workspace is written as JSON null, and an empty transcript gives an empty preview.
  EXPECT_EQ(meta["workspace"], nullptr);
  EXPECT_EQ(meta["preview"], "");
  // Backdating both stamps lets the second save show which one is renewed.
  meta["created_at"] = "2020-01-01 00:00:00";
  meta["saved_at"] = "2020-01-01 00:00:00";
  write_text(meta_path, meta.dump(2));

  corvane::save_session({user_event("hi")}, {}, "m2", id);
  const auto saved = nlohmann::ordered_json::parse(read_text(meta_path));
  EXPECT_EQ(saved["created_at"], "2020-01-01 00:00:00");
  EXPECT_NE(saved["saved_at"], "2020-01-01 00:00:00");
  EXPECT_EQ(saved["model"], "m2");
  EXPECT_EQ(saved["preview"], "hi");
}

// A missing, empty, whitespace-only or unparseable meta.json means no session. An empty object is
// enough, with the model defaulting to "?" and no events.
TEST_F(SessionTest, UnusableMetadataMeansNoSession) {
  const fs::path dir = home() / ".corvane" / "sessions" / "s1";
  EXPECT_FALSE(corvane::load_session("s1"));
  for (const std::string content : {"", "   \n\t", "{not json"}) {
    write_text(dir / "meta.json", content);
    EXPECT_FALSE(corvane::load_session("s1")) << "[" << content << "]";
  }
  write_text(dir / "meta.json", "{}");
  const auto loaded = corvane::load_session("s1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->model, "?");
  EXPECT_TRUE(loaded->events.empty());
}

// The minute for session i is (i*7)%25; because 7 and 25 share no factor, this visits each of
// 0..24 exactly once. Sorted newest first and cut to twenty, the list runs from minute 24 down to
// 5. The broken, empty and bare directories must not displace any of the timed entries.
TEST_F(SessionTest, ListsTheNewestTwenty) {
  for (int i = 0; i < 25; ++i) {
    const std::string id = "s" + std::to_string(i);
    // Saved out of order so that directory order cannot pass for sorting.
    const int minute = (i * 7) % 25;
    char saved_at[32];
    std::snprintf(saved_at, sizeof saved_at, "2025-03-01 14:%02d:00", minute);
    write_text(home() / ".corvane" / "sessions" / id / "meta.json",
               nlohmann::json{{"id", id}, {"model", "m"}, {"saved_at", saved_at}, {"message_count", i}}.dump());
  }
  write_text(home() / ".corvane" / "sessions" / "broken" / "meta.json", "{");
  fs::create_directories(home() / ".corvane" / "sessions" / "empty");
  write_text(home() / ".corvane" / "sessions" / "bare" / "meta.json", "{}");

  const auto items = corvane::list_sessions();
  ASSERT_EQ(items.size(), 20u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    char expected[32];
    // Entry i must carry minute 24 - i, so the last of the twenty is minute 5.
    std::snprintf(expected, sizeof expected, "2025-03-01 14:%02zu:00", 24 - i);
    EXPECT_EQ(items[i].saved_at, expected);
  }
  EXPECT_EQ(items[0].id, "s7");  // 7 * 7 % 25 == 24
  EXPECT_EQ(items[0].message_count, 7);
}

// A directory whose meta.json is an empty object is listed under its directory name, with "?" for
// model and saved_at, an empty preview and zero messages.
TEST_F(SessionTest, ListingFillsDefaults) {
  write_text(home() / ".corvane" / "sessions" / "bare" / "meta.json", "{}");
  const auto items = corvane::list_sessions();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "bare");
  EXPECT_EQ(items[0].model, "?");
  EXPECT_EQ(items[0].saved_at, "?");
  EXPECT_EQ(items[0].preview, "");
  EXPECT_EQ(items[0].message_count, 0);
}

// Unwritten history loads as empty, and appending an empty batch creates no file. Appended events
// without a timestamp get one in local ISO form, a given timestamp is kept, turns accumulate in
// order across calls, and the file records the session id.
TEST_F(SessionTest, HistoryAppendsStampEvents) {
  EXPECT_FALSE(corvane::load_chat_history("h1"));
  corvane::append_history_events("h1", ordered_json::array());
  EXPECT_FALSE(fs::exists(home() / ".corvane" / "sessions" / "h1" / "history.json"));

  corvane::append_history_events(
      "h1", ordered_json::array({{{"type", "user"}, {"content", "héllo"}}, {{"type", "end"}, {"timestamp", "given"}}}));
  corvane::append_history_events("h1", ordered_json::array({{{"type", "assistant"}}}));
  const auto turns = corvane::load_chat_history("h1");
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 3u);
  EXPECT_EQ((*turns)[0]["content"], "héllo");
  EXPECT_TRUE(is_local_iso_time((*turns)[0]["timestamp"])) << (*turns)[0]["timestamp"];
  EXPECT_EQ((*turns)[1]["timestamp"], "given");
  EXPECT_EQ((*turns)[2]["type"], "assistant");
  const auto file = nlohmann::json::parse(read_text(home() / ".corvane" / "sessions" / "h1" / "history.json"));
  EXPECT_EQ(file["session_id"], "h1");
}

// Unparseable history loads as empty. The next append starts a fresh history and sets the old
// bytes aside, unchanged, in a file whose name begins with history.json.corrupt-.
TEST_F(SessionTest, CorruptHistoryIsKeptAside) {
  const fs::path dir = home() / ".corvane" / "sessions" / "h2";
  write_text(dir / "history.json", "{\"turns\": [trunc");
  EXPECT_FALSE(corvane::load_chat_history("h2"));
  corvane::append_history_events("h2", ordered_json::array({{{"type", "user"}}}));
  ASSERT_EQ(corvane::load_chat_history("h2")->size(), 1u);
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("history.json.corrupt-", 0) == 0) copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_text(copies[0]), "{\"turns\": [trunc");
}

// Two threads each append 15 single-event batches to the same session; a total of 30 turns shows
// that no append overwrote another.
TEST_F(SessionTest, ConcurrentHistoryAppendsLoseNothing) {
  constexpr int per_thread = 15;
  auto writer = [](const std::string& who) {
    for (int i = 0; i < per_thread; ++i) {
      corvane::append_history_events("shared", ordered_json::array({{{"who", who}, {"n", i}}}));
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(corvane::load_chat_history("shared")->size(), 2u * per_thread);
}

// ---- Path mapping ----------------------------------------------------------------------------------

TEST(PathMapping, TableWithTheSwitchOnAndOff) {
  struct Case {
    std::string input;
    std::string to_wsl;
    std::string to_windows;
  };
  // With the switch on, a drive letter becomes a lowercase /mnt mount, backslashes and doubled
  // separators collapse, and a trailing separator is dropped. The reverse direction uppercases the
  // drive and turns a bare mount into its root. Mounts with more than one letter, relative paths
  // and a bare "C:" pass through in both directions.
  const std::vector<Case> cases = {
      {"C:\\Users\\a\\b.txt", "/mnt/c/Users/a/b.txt", "C:\\Users\\a\\b.txt"},
      {"D:/", "/mnt/d", "D:/"},
      {"d:\\\\x", "/mnt/d/x", "d:\\\\x"},
      {"/mnt/e/x/y", "/mnt/e/x/y", "E:\\x\\y"},
      {"/mnt/e", "/mnt/e", "E:\\"},
      {"/mnt/e/", "/mnt/e/", "E:\\"},
      {"/mnt/ee/x", "/mnt/ee/x", "/mnt/ee/x"},
      {"relative\\path", "relative\\path", "relative\\path"},
      {"C:", "C:", "C:"},
  };
  // Truthy values match regardless of case and surrounding spaces. The JSON overloads leave
  // non-strings untouched and map arrays element by element.
  for (const char* on : {"1", " ON ", "yes", "True"}) {
    ScopedEnv env("KESTREL_WINDOWS_WSL_PATH_MAPPING", std::string(on));
    ASSERT_TRUE(corvane::path_mapping_enabled()) << on;
    for (const auto& c : cases) {
      EXPECT_EQ(corvane::windows_to_wsl_path(c.input), c.to_wsl) << c.input;
      EXPECT_EQ(corvane::wsl_to_windows_path(c.input), c.to_windows) << c.input;
    }
    EXPECT_EQ(corvane::windows_to_wsl_path(nlohmann::json(5)), nlohmann::json(5));
    EXPECT_EQ(corvane::windows_to_wsl_path(nlohmann::json("C:\\a")), nlohmann::json("/mnt/c/a"));
    EXPECT_EQ(corvane::windows_paths_to_wsl(nlohmann::json::array({"C:\\a", 1, nullptr})),
              nlohmann::json::array({"/mnt/c/a", 1, nullptr}));
    EXPECT_EQ(corvane::wsl_paths_to_windows(std::vector<std::string>{"/mnt/c/a", "x"}),
              (std::vector<std::string>{"C:\\a", "x"}));
  }
  // Unset, "0", "off" and an empty value all disable mapping, so every input comes back unchanged.
  for (const auto& off : {std::optional<std::string>(), std::optional<std::string>("0"),
                          std::optional<std::string>("off"), std::optional<std::string>("")}) {
    ScopedEnv env("KESTREL_WINDOWS_WSL_PATH_MAPPING", off);
    for (const auto& c : cases) {
      EXPECT_EQ(corvane::windows_to_wsl_path(c.input), c.input);
      EXPECT_EQ(corvane::wsl_to_windows_path(c.input), c.input);
    }
    EXPECT_EQ(corvane::windows_paths_to_wsl(nlohmann::json::array({"C:\\a"})), nlohmann::json::array({"C:\\a"}));
  }
}

}  // namespace
