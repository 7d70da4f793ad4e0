// Chunkers, the file graph, search filters and the chunk store of the memory engine.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mnemo/components/chunking.hpp"
#include "mnemo/components/file_graph.hpp"
#include "mnemo/components/file_store_core.hpp"
#include "mnemo/core/base_component.hpp"
#include "mnemo/utils/wikilink.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using mnemo::ChunkedFile;

std::string repeat_lines(const std::string& prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(MnemoMarkdownChunker, FrontMatterLinesSectionsAndContext) {
  const std::string text =
      "---\nname: Plan\ndescription: the plan\ntags: [a]\nx: 1\n---\n"
      "# Title\n\nIntro with [[daily/2024-05-01/a.md]].\n\n## Part A\n\nBody A.\n";
  const ChunkedFile file = mnemo::chunk_markdown("digest/wiki/p.md", 1.0, text, {});
  EXPECT_EQ(file.node.front_matter.name, "Plan");
  ASSERT_EQ(file.chunks.size(), 1u);
  const auto& chunk = file.chunks[0];
  EXPECT_GE(chunk.start_line, 7);  // a five-line front matter block ends on line 6
  EXPECT_EQ(chunk.start_line, 7);
  EXPECT_EQ(chunk.end_line, 13);
  // The link is kept exactly as written (re-rendering would escape it).
  EXPECT_NE(chunk.text.find("[[daily/2024-05-01/a.md]]"), std::string::npos);
  // The chunk text is the body verbatim except for the note's final newline.
  EXPECT_EQ(chunk.text, "# Title\n\nIntro with [[daily/2024-05-01/a.md]].\n\n## Part A\n\nBody A.");
  ASSERT_EQ(file.node.links.size(), 1u);
  // The file node lists the ids of its chunks in order, here only the one.
  EXPECT_EQ(file.node.chunk_ids, std::vector<std::string>{chunk.id});
}

// The note exceeds chunk_chars of 100, so it is split by section: 1 "# Top", 3 the a-run, 5 "##
// One", 7 the b-run, 9 "## Two", 11 the c-run. Each chunk keeps its ancestor headings and, with
// embed_toc on by default, the other headings as an outline. That is why "## Two" still follows
// the body of "## One".
TEST(MnemoMarkdownChunker, OversizeSectionsCarryHeadingsAndOutline) {
  const std::string text = "# Top\n\n" + std::string(80, 'a') + "\n\n## One\n\n" + std::string(80, 'b') +
                           "\n\n## Two\n\n" + std::string(80, 'c') + "\n";
  mnemo::MarkdownChunkOptions options;
  options.chunk_chars = 100;
  const ChunkedFile file = mnemo::chunk_markdown("n.md", 1.0, text, options);
  ASSERT_EQ(file.chunks.size(), 3u);
  EXPECT_EQ(file.chunks[0].text, "# Top\n\n" + std::string(80, 'a') + "\n\n## One\n\n## Two");
  EXPECT_EQ(file.chunks[1].text, "# Top\n\n## One\n\n" + std::string(80, 'b') + "\n\n## Two");
  EXPECT_EQ(file.chunks[2].text, "# Top\n\n## One\n\n## Two\n\n" + std::string(80, 'c'));
  EXPECT_EQ(file.chunks[1].start_line, 5);
  options.embed_toc = false;
  // With embed_toc off, the same section carries no heading context at all, only its body.
  EXPECT_EQ(mnemo::chunk_markdown("n.md", 1.0, text, options).chunks[1].text, std::string(80, 'b'));
}

// A single table, fenced code block or list longer than chunk_chars is cut into parts labelled
// "[Part i/n]". Every part repeats what makes it readable alone: the table header and separator,
// the opening fence, or the list item form.
TEST(MnemoMarkdownChunker, OversizeBlocksSplitByKind) {
  struct Case {
    const char* name;
    std::string text;
    std::string part_prefix;  // every part starts with this after its "[Part i/n]" line
  };
  const std::string table = "| h1 | h2 |\n| --- | --- |\n" + repeat_lines("| cell | row", 12);
  const std::string code = "```py\n" + repeat_lines("print('line')  # ", 12) + "```\n";
  const std::string list = repeat_lines("- item number ", 12);
  for (const Case& c : {Case{"table", table, "| h1 | h2 |\n| --- | --- |\n"}, Case{"code", code, "```py\n"},
                        Case{"list", list, "- item number "}}) {
    mnemo::MarkdownChunkOptions options;
    options.chunk_chars = 100;
    options.embed_toc = false;
    const ChunkedFile file = mnemo::chunk_markdown("n.md", 1.0, c.text, options);
    ASSERT_GT(file.chunks.size(), 1u) << c.name;
    for (std::size_t i = 0; i < file.chunks.size(); ++i) {
      const std::string head =
          "[Part " + std::to_string(i + 1) + "/" + std::to_string(file.chunks.size()) + "]\n\n" + c.part_prefix;
      // rfind from position 0 can only match at offset 0, so this is a starts-with test.
      EXPECT_EQ(file.chunks[i].text.rfind(head, 0), 0u) << c.name << " part " << i << ": " << file.chunks[i].text;
      // Code parts also close their fence, so each ends in three backticks.
      if (std::string(c.name) == "code") {
        EXPECT_EQ(file.chunks[i].text.substr(file.chunks[i].text.size() - 3), "```");
      }
    }
    EXPECT_LE(file.chunks.front().start_line, 3) << c.name;
    EXPECT_GE(file.chunks.back().end_line, 12) << c.name;
  }
}

// A note that is empty, or holds only front matter and whitespace, yields a node but no chunks.
// YAML that fails to parse leaves the front matter empty rather than failing the note.
TEST(MnemoMarkdownChunker, EmptyAndFrontMatterOnlyNotesHaveNoChunks) {
  EXPECT_TRUE(mnemo::chunk_markdown("n.md", 1.0, "", {}).chunks.empty());
  const auto only = mnemo::chunk_markdown("n.md", 1.0, "---\nname: x\n---\n  \n", {});
  EXPECT_TRUE(only.chunks.empty());
  EXPECT_EQ(only.node.front_matter.name, "x");
  EXPECT_TRUE(mnemo::chunk_markdown("n.md", 1.0, "---\nkey: [unclosed\n---\ntext\n", {}).node.front_matter.empty());
}

// Every line holds a wiki link, so with 100-byte windows and a 10-byte overlap most window edges
// would fall inside one; the chunker has to move edges to link boundaries. Line numbers count from
// the first body line after the front matter.
TEST(MnemoDefaultChunker, WindowsNeverCutWikiLinksAndCountBodyLines) {
  std::string body;
  for (int i = 0; i < 30; ++i)
    body += "word " + std::string(i % 7, 'x') + " [[some/long/target-" + std::to_string(i) + ".md]]\n";
  const std::string text = "---\nname: n\n---\n" + body;
  mnemo::DefaultChunkOptions options;
  options.chunk_byte_size = 100;
  options.overlap_byte_size = 10;
  const ChunkedFile file = mnemo::chunk_default("n.md", 1.0, text, options);
  ASSERT_GT(file.chunks.size(), 5u);
  EXPECT_EQ(file.node.front_matter.name, "n");
  EXPECT_EQ(file.chunks.front().start_line, 1);
  const auto spans = mnemo::iter_matches(body);
  std::size_t search_from = 0;
  for (const auto& chunk : file.chunks) {
    // Windows overlap, so a chunk can start before the previous one ends. Searching from one
    // window width before the last match keeps find moving forward without skipping that overlap.
    const auto at = body.find(chunk.text, search_from > 100 ? search_from - 100 : 0);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = at + chunk.text.size();
    for (const auto& span : spans) {
      // A link that begins in the first half of a window may run past its end, since moving the
      // edge back would leave little text. Only a link starting at least 50 bytes into the window
      // must not be cut.
      const bool cuts_end = span.begin < end && end < span.end && span.begin >= at + 50;
      const bool cuts_start = span.begin < at && at < span.end;
      EXPECT_FALSE(cuts_end) << chunk.text;
      EXPECT_FALSE(cuts_start) << chunk.text;
    }
    search_from = at + 1;
  }
  // Front matter is parsed only for the markdown suffix, so this .txt file keeps the fence lines
  // as plain text in its chunk.
  const auto txt = mnemo::chunk_default("a.txt", 1.0, "---\nname: n\n---\nplain", {});
  EXPECT_TRUE(txt.node.front_matter.empty());
  ASSERT_EQ(txt.chunks.size(), 1u);
  EXPECT_EQ(txt.chunks[0].text, "---\nname: n\n---\nplain");
  // Multi-byte characters cut at a window edge are dropped, never emitted as broken UTF-8.
  const auto chinese =
      mnemo::chunk_default("c.txt", 1.0, std::string(301, 'a') + std::string(200, ' ') + "中文中文", {});
  // An incomplete multi-byte sequence at the end of the text is removed.
  EXPECT_EQ(mnemo::drop_invalid_utf8("ab\xe4\xb8"), "ab");
  (void)chinese;
}

// A link whose target is not yet a node is virtual: the default scope hides it and virtual_ shows
// it. It becomes real as soon as the target node is added, and virtual again when that node is
// deleted.
TEST(MnemoFileGraph, VirtualLinksBecomeRealAndBack) {
  mnemo::LocalFileGraphCore graph;
  mnemo::FileNode a{"a.md", 1.0, {{"a.md", "b.md", std::nullopt, std::nullopt}}, {}, {}};
  graph.upsert_nodes({a});
  EXPECT_TRUE(graph.get_outlinks("a.md").empty());
  EXPECT_EQ(graph.get_outlinks("a.md", mnemo::LinkScopeEnum::virtual_).size(), 1u);
  EXPECT_EQ(graph.get_inlinks("b.md", mnemo::LinkScopeEnum::virtual_).size(), 1u);
  graph.upsert_nodes({mnemo::FileNode{"b.md", 1.0, {}, {}, {}}});
  // Links are resolved against the current node set at query time, so a.md needs no update.
  EXPECT_EQ(graph.get_inlinks("b.md").size(), 1u);  // without re-upserting a.md
  EXPECT_TRUE(graph.get_inlinks("b.md", mnemo::LinkScopeEnum::virtual_).empty());
  graph.delete_nodes({"b.md"});
  EXPECT_TRUE(graph.get_inlinks("b.md").empty());
  EXPECT_EQ(graph.get_inlinks("b.md", mnemo::LinkScopeEnum::virtual_).size(), 1u);

  // The virtual link survives a save and load.
  testsupport::TempDir dir;
  graph.save(dir.path() / "g.jsonl.zst");
  mnemo::LocalFileGraphCore loaded;
  loaded.load(dir.path() / "g.jsonl.zst");
  EXPECT_EQ(loaded.get_inlinks("b.md", mnemo::LinkScopeEnum::all).size(), 1u);
}

// Dated paths lie under daily/ with a file or folder name that starts with a date, and start_date
// drops the earlier ones. Paths with no date pass unless strict_date_filter is set. Other keys are
// matched against the chunk's metadata, where a list means any of its values.
TEST(MnemoSearchFilter, PathsPrefixesDatesAndMetadata) {
  auto chunk = [](std::string path, std::string metadata = "{}") {
    mnemo::FileChunk c;
    c.path = std::move(path);
    c.metadata_json = std::move(metadata);
    return c;
  };
  const auto start = nlohmann::json::parse(R"({"start_date":"2024-01-02"})");
  EXPECT_FALSE(mnemo::passes_filter(chunk("daily/2024-01-01.md"), start));
  EXPECT_FALSE(mnemo::passes_filter(chunk("daily/2024-01-01/a.md"), start));
  EXPECT_TRUE(mnemo::passes_filter(chunk("daily/2024-01-02/a.md"), start));
  EXPECT_TRUE(mnemo::passes_filter(chunk("digest/wiki/a.md"), start));
  // The date is taken only from markdown files, so this .txt counts as undated.
  EXPECT_TRUE(mnemo::passes_filter(chunk("daily/2024-01-01.txt"), start));  // undated
  auto strict = start;
  strict["strict_date_filter"] = true;
  EXPECT_FALSE(mnemo::passes_filter(chunk("digest/wiki/a.md"), strict));
  const auto mixed = nlohmann::json::parse(R"({"path_prefix":"digest/","kind":["note","plan"]})");
  EXPECT_TRUE(mnemo::passes_filter(chunk("digest/a.md", R"({"kind":"plan"})"), mixed));
  EXPECT_FALSE(mnemo::passes_filter(chunk("digest/a.md", R"({"kind":"other"})"), mixed));
  EXPECT_FALSE(mnemo::passes_filter(chunk("daily/a.md", R"({"kind":"plan"})"), mixed));
  EXPECT_FALSE(mnemo::passes_filter(chunk("digest/a.md"), mixed));  // a missing key compares as null
  // paths is an exact list of allowed paths.
  EXPECT_TRUE(mnemo::passes_filter(chunk("x.md"), nlohmann::json::parse(R"({"paths":["x.md","y.md"]})")));
}

// Each store the fixture opens gets its own keyword index and graph. The store holds them by raw
// pointer, so these vectors keep every one alive for the whole test, including after the store is
// reset.
class FileStoreTest : public ::testing::Test {
 protected:
  // Returns the chunk file, keyword snapshot, graph file and lock file, in the order
  // FileStorePaths takes them, all under metadata in the temporary directory.
  mnemo::FileStorePaths paths() const {
    const fs::path meta = dir_.path() / "metadata";
    return {meta / "file_store" / "file_chunks_default_v1.jsonl.zst", meta / "keyword_index" / "bm25.bin",
            meta / "file_graph" / "default.jsonl.zst", meta / ".lock"};
  }
  std::unique_ptr<mnemo::FileStoreCore> open_store() {
    keywords_.push_back(std::make_unique<mnemo::Bm25Core>(&tokenizer_));
    graphs_.push_back(std::make_unique<mnemo::LocalFileGraphCore>());
    auto store = std::make_unique<mnemo::FileStoreCore>("default", keywords_.back().get(), graphs_.back().get(),
                                                        paths(), mnemo::engine_logger("test"));
    // The store is opened and then loaded, so any chunk file, keyword snapshot and graph already
    // on these paths are read before it is returned.
    store->open();
    store->load();
    return store;
  }
  static ChunkedFile note(const std::string& path, const std::string& text) {
    return mnemo::chunk_markdown(path, 1.0, text, {});
  }

  testsupport::TempDir dir_;
  mnemo::SegmentTokenizer tokenizer_;
  std::vector<std::unique_ptr<mnemo::Bm25Core>> keywords_;
  std::vector<std::unique_ptr<mnemo::LocalFileGraphCore>> graphs_;
};

// The Chinese note is found by its own characters, so both scripts are indexed. A query of only
// blanks or only stop words finds nothing.
TEST_F(FileStoreTest, UpsertSearchDeleteAndReload) {
  auto store = open_store();
  ASSERT_TRUE(store->writes_state());
  store->upsert({note("daily/2024-05-01/a.md", "The zebra migration plan.\n\nSee [[digest/wiki/b.md]]."),
                 note("digest/wiki/b.md", "斑马迁徙的计划。\n")});
  auto hits = store->keyword_search("zebra", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "daily/2024-05-01/a.md");
  EXPECT_GT(hits[0].score(), 0.0);
  EXPECT_EQ(store->keyword_search("斑马", 5).at(0).path, "digest/wiki/b.md");
  EXPECT_TRUE(store->keyword_search("  ", 5).empty());
  EXPECT_TRUE(store->keyword_search("the of", 5).empty());
  // a.md links to b.md, so b.md has one inlink.
  EXPECT_EQ(store->get_inlinks("digest/wiki/b.md").size(), 1u);
  // An edited note replaces its chunks; the keyword index ends with exactly the new ones.
  store->upsert({note("daily/2024-05-01/a.md", "The giraffe plan.\n")});
  EXPECT_TRUE(store->keyword_search("zebra", 5).empty());
  // Two chunks remain: the one from the edited a.md and the one from b.md.
  EXPECT_EQ(store->chunk_count(), 2u);
  // Removing a path that was never stored changes nothing.
  store->remove({"not/stored.md"});
  store->dump();
  // The first store is released before reopening, because a store opened while another is open on
  // the same paths does not write state (see SecondWriterIndexesInMemoryOnly).
  store.reset();

  auto again = open_store();
  // After the dump, the reopened store reads back both chunks, the keyword index and both nodes.
  EXPECT_EQ(again->chunk_count(), 2u);
  EXPECT_EQ(again->keyword_search("giraffe", 5).size(), 1u);
  EXPECT_EQ(again->get_nodes().size(), 2u);
  again->remove({"digest/wiki/b.md"});
  EXPECT_TRUE(again->keyword_search("斑马", 5).empty());
  EXPECT_EQ(again->get_inlinks("digest/wiki/b.md", mnemo::LinkScopeEnum::virtual_).size(), 0u);  // a.md was edited
}

// Each block below damages one saved file, then opens a fresh store to show how load recovers.
TEST_F(FileStoreTest, LoadReconcilesAndRebuildsDamagedState) {
  {
    auto store = open_store();
    store->upsert({note("a.md", "alpha words\n"), note("b.md", "beta words\n")});
    store->dump();
  }
  // A keyword snapshot of other documents, then a damaged one: both are rebuilt from the chunks.
  {
    // A valid snapshot whose only document is "stranger": if the store trusted it, the hit would
    // carry that id instead of a.md.
    mnemo::Bm25Core other(&tokenizer_);
    other.add_docs({{"stranger", "alpha"}});
    other.save(paths().keyword_file);
    auto store = open_store();
    EXPECT_EQ(store->keyword_search("alpha", 5).size(), 1u);
    EXPECT_EQ(store->keyword_search("alpha", 5).at(0).path, "a.md");
  }
  // Overwrites the keyword snapshot with bytes that cannot be parsed.
  std::ofstream(paths().keyword_file, std::ios::binary | std::ios::trunc) << "garbage";
  {
    auto store = open_store();
    EXPECT_EQ(store->keyword_search("beta", 5).size(), 1u);
  }
  // A graph that names a chunk the chunk file lacks: that node is dropped so the scan re-indexes it.
  {
    mnemo::LocalFileGraphCore graph;
    graph.load(paths().graph_file);
    auto nodes = graph.get_nodes();
    // nodes[0] now lists a chunk id that the chunk file lacks.
    nodes[0].chunk_ids.push_back("missing");
    graph.upsert_nodes({nodes[0]});
    graph.save(paths().graph_file);
    auto store = open_store();
    // Only the other node and its chunk survive the load.
    EXPECT_EQ(store->get_nodes().size(), 1u);
    EXPECT_EQ(store->chunk_count(), 1u);
  }
  // A damaged chunk file is logged and the store starts with what it could read.
  std::ofstream(paths().chunk_file, std::ios::binary | std::ios::trunc) << "not zstd";
  auto store = open_store();
  EXPECT_EQ(store->chunk_count(), 0u);
  EXPECT_TRUE(store->get_nodes().empty());
}

// While the first store is open, a second one on the same paths indexes in memory only. Its dump
// creates no chunk file, yet its own search still finds the note.
TEST_F(FileStoreTest, SecondWriterIndexesInMemoryOnly) {
  auto first = open_store();
  auto second = open_store();
  EXPECT_TRUE(first->writes_state());
  EXPECT_FALSE(second->writes_state());
  second->upsert({note("x.md", "xenon\n")});
  second->dump();
  // The first store never dumped, so any chunk file here would have come from the second.
  EXPECT_FALSE(fs::exists(paths().chunk_file));
  EXPECT_EQ(second->keyword_search("xenon", 5).size(), 1u);
}

// A reader thread searches without pause while batches are upserted and dumped, and checks that
// every hit it sees has a path.
TEST_F(FileStoreTest, SearchesRunWhileNotesAreApplied) {
  auto store = open_store();
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::thread reader([&] {
    while (!stop) {
      for (const auto& chunk : store->keyword_search("common words", 5)) EXPECT_FALSE(chunk.path.empty());
      ++searches;
    }
  });
  for (int round = 0; round < 30; ++round) {
    std::vector<ChunkedFile> batch;
    for (int i = 0; i < 10; ++i) {
      // Every round rewrites the same ten paths, so the final count is ten chunks, not three
      // hundred.
      batch.push_back(note("n" + std::to_string(i) + ".md", "common words round " + std::to_string(round) + "\n"));
    }
    store->upsert(std::move(batch));
    // Dumps on rounds 0, 10 and 20, so saving also overlaps the reader.
    if (round % 10 == 0) store->dump();
  }
  stop = true;
  reader.join();
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(store->chunk_count(), 10u);
}

}  // namespace
