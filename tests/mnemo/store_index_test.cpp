// Records, compressed state files, wiki links, tokenizers and the BM25 index of the memory engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "mnemo/components/bm25_core.hpp"
#include "mnemo/components/tokenizer.hpp"
#include "mnemo/schema/file_records.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/jsonl_zst.hpp"
#include "mnemo/utils/wikilink.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using mnemo::FileChunk;

// Collects every line the reader hands to the callback, in file order.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  mnemo::read_jsonl_zst(path, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// to_json emits exactly these eight keys in this order, with embedding null when unset. The id is
// computed from path, start line, end line and text, so changing only the end line gives a new id.
TEST(MnemoRecords, ChunkSerialisesAllEightFieldsInOrderAndRoundTrips) {
  FileChunk chunk;
  chunk.text = "hello";
  chunk.path = "daily/2024-05-01/a.md";
  chunk.start_line = 3;
  chunk.end_line = 4;
  chunk.id = mnemo::chunk_id(chunk.path, 3, 4, chunk.text);
  chunk.set_score("score", 1.5);
  auto json = mnemo::to_json(chunk);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "embedding", "metadata", "path", "start_line", "end_line",
                                            "scores"}));
  EXPECT_TRUE(json["embedding"].is_null());
  EXPECT_EQ(chunk.id, mnemo::chunk_id("daily/2024-05-01/a.md", 3, 4, "hello"));
  EXPECT_NE(chunk.id, mnemo::chunk_id("daily/2024-05-01/a.md", 3, 5, "hello"));

  // Embeddings are stored as half floats. to_half rounds once, so the values survive the JSON
  // round trip unchanged.
  chunk.embedding = mnemo::to_half({0.5f, -1.0f, 0.333f});
  const FileChunk back = mnemo::chunk_from_json(mnemo::to_json(chunk));
  ASSERT_TRUE(back.embedding.has_value());
  EXPECT_EQ(*back.embedding, *chunk.embedding);
  EXPECT_DOUBLE_EQ(back.score(), 1.5);
  // A record lacking the required fields is refused with invalid_argument.
  EXPECT_THROW(mnemo::chunk_from_json(nlohmann::ordered_json{{"text", "x"}}), std::invalid_argument);
}

// Each listed value is exact in IEEE half precision, including the largest finite value 65504 and
// the smallest normal 2^-14, so converting there and back returns it. 0.1 is not exact and comes
// back within 1e-4.
TEST(MnemoRecords, HalfFloatConversionIsExactForRepresentableValues) {
  for (float value : {0.0f, 1.0f, -2.5f, 65504.0f, 0.000061035156f, 0.5f}) {
    EXPECT_EQ(mnemo::half_to_float(mnemo::float_to_half(value)), value) << value;
  }
  EXPECT_NEAR(mnemo::half_to_float(mnemo::float_to_half(0.1f)), 0.1f, 1e-4);
}

// The writer creates the missing sub directory. After commit, the reader skips the blank line,
// while the standalone zstd program, which must be on PATH, decodes all three lines including the
// empty one.
TEST(MnemoJsonlZst, WritesOneZstdStreamThatTheZstdProgramReads) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "sub" / "nodes.jsonl.zst";
  {
    mnemo::JsonlZstWriter writer(file);
    writer.write_line(R"({"a":1})");
    writer.write_line("");
    writer.write_line(R"({"b":"中文"})");
    writer.commit();
  }
  EXPECT_EQ(read_lines(file), (std::vector<std::string>{R"({"a":1})", R"({"b":"中文"})"}));
  // No temporary sibling is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  const std::string command = "zstd -dc '" + file.string() + "' > '" + (dir.path() / "plain").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream plain(dir.path() / "plain");
  std::string content((std::istreambuf_iterator<char>(plain)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{\"a\":1}\n\n{\"b\":\"中文\"}\n");
}

// A missing file makes the reader return false instead of throwing. A file cut short by five
// bytes, or one that is not zstd at all, throws runtime_error.
TEST(MnemoJsonlZst, MissingDamagedAndTruncatedFiles) {
  testsupport::TempDir dir;
  EXPECT_FALSE(mnemo::read_jsonl_zst(dir.path() / "none.jsonl.zst", [](std::string_view) {}));
  const fs::path good = dir.path() / "good.jsonl.zst";
  {
    mnemo::JsonlZstWriter writer(good);
    for (int i = 0; i < 2000; ++i)
      writer.write_line("{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(50, 'x') + "\"}");
    writer.commit();
  }
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path truncated = dir.path() / "truncated.jsonl.zst";
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() - 5);
  EXPECT_THROW(read_lines(truncated), std::runtime_error);
  const fs::path garbage = dir.path() / "garbage.jsonl.zst";
  std::ofstream(garbage, std::ios::binary) << "this is not zstd";
  EXPECT_THROW(read_lines(garbage), std::runtime_error);
  // A FIFO is refused at once instead of blocking the reader.
  const fs::path fifo = dir.path() / "fifo.jsonl.zst";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(read_lines(fifo), std::runtime_error);
  // Opening a writer on the FIFO fails with system_error.
  EXPECT_THROW(mnemo::JsonlZstWriter{fifo}, std::system_error);
}

// [[]] and [[x#]] are not links, which leaves three matches. Spaces around target, anchor and
// alias are trimmed, and a leading ! marks an embed. Only the first | separates the alias, so
// "d|e|f" gives alias "e|f".
TEST(MnemoWikilinks, MatchesTargetsAnchorsAliasesAndEmbeds) {
  const auto matches =
      mnemo::iter_matches("see [[a.md]] and ![[ b/c.md #Intro | Alias ]] not [[]] nor [[x#]] [[d|e|f]]");
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].target, "a.md");
  EXPECT_FALSE(matches[0].embed);
  EXPECT_EQ(matches[1].target, "b/c.md");
  EXPECT_EQ(matches[1].anchor, "Intro");
  EXPECT_EQ(matches[1].alias, "Alias");
  EXPECT_TRUE(matches[1].embed);
  EXPECT_EQ(matches[2].alias, "e|f");
  const std::string text = "x ![[b/c.md]]";
  const auto embed = mnemo::iter_matches(text);
  ASSERT_EQ(embed.size(), 1u);
  // begin and end are offsets into the text, and an embed's span includes its !.
  EXPECT_EQ(text.substr(embed[0].begin, embed[0].end - embed[0].begin), "![[b/c.md]]");
}

// Links are distinct by target, anchor and predicate together: the second plain [[a.md]] is
// dropped, but the anchored one and the related:: one are kept. A key:: before a link on its line,
// also after a list dash, sets the predicate. An inline [key:: ...] bracket applies it to every
// link inside and to none after.
TEST(MnemoWikilinks, ExtractsDistinctLinksWithPredicates) {
  const std::string body =
      "[[a.md]] twice [[a.md]] and [[a.md#Intro]]\n"
      "related:: [[a.md]]\n"
      "- supports :: see [[b.md]]\n"
      "inline [cites:: [[c.md]] and [[d.md]]] then [[e.md]]\n";
  const auto links = mnemo::extract_links(body, "n.md");
  // Seven links: a.md plain, a.md#Intro, a.md related, b.md supports, c.md and d.md cites, and
  // e.md plain.
  ASSERT_EQ(links.size(), 7u);
  EXPECT_EQ(links[0], (mnemo::FileLink{"n.md", "a.md", std::nullopt, std::nullopt}));
  EXPECT_EQ(links[1], (mnemo::FileLink{"n.md", "a.md", "Intro", std::nullopt}));
  EXPECT_EQ(links[2], (mnemo::FileLink{"n.md", "a.md", std::nullopt, "related"}));
  EXPECT_EQ(links[3], (mnemo::FileLink{"n.md", "b.md", std::nullopt, "supports"}));
  EXPECT_EQ(links[4].predicate, "cites");
  EXPECT_EQ(links[5].predicate, "cites");
  EXPECT_EQ(links[6], (mnemo::FileLink{"n.md", "e.md", std::nullopt, std::nullopt}));
}

// Unparsable YAML, a list at the top level and a nested mapping as a value each give empty front
// matter. Dates are kept as the text written, and keys other than name and description go to
// extra_json.
TEST(MnemoFrontMatter, BadFrontMatterIsEmptyAndDatesStayText) {
  EXPECT_TRUE(mnemo::parse_front_matter_yaml("name: [unclosed").empty());
  EXPECT_TRUE(mnemo::parse_front_matter_yaml("- a list\n- not a mapping").empty());
  EXPECT_TRUE(mnemo::parse_front_matter_yaml("name: {a: 1}").empty());
  const auto fm = mnemo::parse_front_matter_yaml("name: 2024-05-01\ndescription: plan\ntags: [a, b]\n");
  EXPECT_EQ(fm.name, "2024-05-01");
  EXPECT_EQ(fm.description, "plan");
  EXPECT_EQ(common::parse_json(fm.extra_json), nlohmann::json::parse(R"({"tags":["a","b"]})"));
  // An alias bomb is cut off by the node budget instead of expanding without bound.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each of the keys b to h is a list of ten aliases of the key before it, so full expansion would
  // reach ten to the eighth power entries.
  for (char c = 'b'; c <= 'h'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) +
            ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  }
  EXPECT_TRUE(mnemo::parse_front_matter_yaml(bomb).empty());
  // An invalid byte becomes the UTF-8 encoding of the replacement character U+FFFD.
  EXPECT_EQ(mnemo::decode_utf8_lossy("ok\xff"), "ok\xEF\xBF\xBD");
}

// Ideographs come first, one token per character, then the remaining words in lowercase. With stop
// words off, "a_b" and "2024" stay, but the one-letter "x" yields no token.
TEST(MnemoTokenizers, RegexCutsIdeographsThenWords) {
  mnemo::RegexTokenizer tokenizer(mnemo::TokenizerOptions{std::nullopt, false});
  EXPECT_EQ(tokenizer.tokenize("北京 Hello a_b x 2024 Café大学"),
            (std::vector<std::string>{"北", "京", "大", "学", "hello", "a_b", "2024", "café"}));
  EXPECT_EQ(tokenizer.short_name(), "regex");
}

// Chinese text is split into words rather than single characters, and punctuation and the stop
// word "The" are dropped. Tokens made only of spaces are filtered out before the check.
TEST(MnemoTokenizers, SegmentSplitsChineseWordsAndDropsPunctuationAndStopWords) {
  mnemo::SegmentTokenizer tokenizer;
  const auto tokens = tokenizer.tokenize("北京大学。The Quick, fox!");
  std::vector<std::string> kept;
  for (const auto& token : tokens) {
    if (token.find_first_not_of(' ') != std::string::npos) kept.push_back(token);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"北京", "大学", "quick", "fox"}));
  EXPECT_EQ(tokenizer.short_name(), "segment");
}

// The fingerprint changes with the tokenizer class, the stop word switch and the content of the
// stop word file when the tokenizer is built, so rewriting the file between a and b gives
// different prints. A missing file also gives a distinct print and means no stop words.
TEST(MnemoTokenizers, FingerprintFollowsClassSwitchAndStopWordFile) {
  testsupport::TempDir dir;
  const fs::path words = dir.path() / "stopwords";
  std::ofstream(words) << "foo\n";
  mnemo::RegexTokenizer a(mnemo::TokenizerOptions{words, true});
  std::ofstream(words) << "foo\nbar\n";
  mnemo::RegexTokenizer b(mnemo::TokenizerOptions{words, true});
  mnemo::RegexTokenizer c(mnemo::TokenizerOptions{words, false});
  mnemo::SegmentTokenizer d(mnemo::TokenizerOptions{words, true});
  mnemo::RegexTokenizer missing(mnemo::TokenizerOptions{dir.path() / "none", true});
  const std::set<std::string> prints{a.fingerprint(), b.fingerprint(), c.fingerprint(), d.fingerprint(),
                                     missing.fingerprint()};
  EXPECT_EQ(prints.size(), 5u);
  // A fingerprint is 12 characters long.
  EXPECT_EQ(a.fingerprint().size(), 12u);
  EXPECT_EQ(b.tokenize("foo bar baz"), std::vector<std::string>{"baz"});
  EXPECT_EQ(missing.tokenize("foo bar"), (std::vector<std::string>{"foo", "bar"}));
}

// The default-constructed regex tokenizer drops stop words, which the "the of" cases below rely
// on.
class Bm25Test : public ::testing::Test {
 protected:
  mnemo::RegexTokenizer tokenizer_;
  mnemo::Bm25Core index_{&tokenizer_};
};

// A document made only of stop words is not added, so four adds give three live documents.
TEST_F(Bm25Test, ScoresRankAndEdgeCases) {
  index_.add_docs({{"a", "apple banana apple"}, {"b", "banana cherry"}, {"c", "cherry durian"}, {"empty", "the of"}});
  EXPECT_EQ(index_.n_docs(), 3u);  // stop words only: not added
  auto hits = index_.retrieve("apple", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, "a");
  // A term in every live document still scores positively.
  mnemo::RegexTokenizer plain(mnemo::TokenizerOptions{std::nullopt, false});
  mnemo::Bm25Core all(&plain);
  all.add_docs({{"x", "same words"}, {"y", "same thing"}});
  const auto both = all.retrieve("same", 5);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_GT(both[1].second, 0.0f);
  EXPECT_EQ(both[0].first, "x");  // equal scores rank by slot order
  EXPECT_TRUE(index_.retrieve("the of", 5).empty());
  EXPECT_TRUE(index_.retrieve("unknownword", 5).empty());
  EXPECT_TRUE(index_.retrieve("", 5).empty());
  // Deleting and re-adding gives a new slot; the count of live documents is unchanged.
  const auto slots = index_.n_slots();
  // Re-adding an existing id replaces the old entry.
  index_.add_docs({{"b", "banana cherry"}});
  EXPECT_EQ(index_.n_slots(), slots + 1);
  EXPECT_EQ(index_.n_docs(), 3u);
  // An unknown id is ignored by delete_docs.
  index_.delete_docs({"a", "unknown"});
  EXPECT_TRUE(index_.retrieve("apple", 5).empty());
  EXPECT_EQ(index_.retrieve("banana", 5).size(), 1u);
}

// optimize_index compacts away the deleted document's slot, here from 3 slots to 2, without
// changing any score. The saved snapshot then reloads to the same results and ids.
TEST_F(Bm25Test, OptimizeKeepsScoresAndSnapshotRoundTrips) {
  index_.add_docs({{"a", "apple banana"}, {"b", "banana cherry"}, {"c", "cherry durian elder"}});
  index_.delete_docs({"a"});
  const auto before = index_.retrieve("banana cherry durian", 5);
  index_.optimize_index();
  EXPECT_EQ(index_.n_slots(), 2u);
  EXPECT_EQ(index_.retrieve("banana cherry durian", 5), before);
  EXPECT_TRUE(index_.retrieve("apple", 5).empty());

  testsupport::TempDir dir;
  const fs::path file = dir.path() / "bm25.bin";
  index_.save(file);
  mnemo::Bm25Core loaded(&tokenizer_);
  loaded.load(file);
  EXPECT_EQ(loaded.retrieve("banana cherry durian", 5), before);
  EXPECT_EQ(loaded.doc_ids(), index_.doc_ids());

  // A snapshot records the tokenizer's fingerprint, and loading it with a different tokenizer
  // throws with this message.
  mnemo::SegmentTokenizer other;
  mnemo::Bm25Core mismatched(&other);
  try {
    mismatched.load(file);
    FAIL() << "a snapshot of another tokenizer was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("Tokenizer fingerprint mismatch: expected"), std::string::npos);
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cutting the snapshot at half its size or one byte short must throw, and must leave the index
  // with no documents.
  for (std::size_t cut : {bytes.size() / 2, bytes.size() - 1}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
    mnemo::Bm25Core damaged(&tokenizer_);
    EXPECT_THROW(damaged.load(file), std::runtime_error) << cut;
    EXPECT_EQ(damaged.n_docs(), 0u);
  }
}

}  // namespace
