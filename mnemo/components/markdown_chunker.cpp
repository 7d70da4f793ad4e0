// The Markdown chunker. Block text is sliced from the source lines rather than rendered back:
// rendering escapes "[[links]]" and would change what the notes say.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "mnemo/components/chunking.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/wikilink.hpp"

namespace mnemo {

namespace {

// Decides how an oversized block is split: table and code blocks repeat their wrapper lines around
// each part, list blocks split between items, and any other block splits between single lines.
enum class BlockKind { other, table, code, list };

// One piece of a body block that is never cut: a table row, a code line, a list item or a source
// line, with its file line range.
struct Unit {
  std::string text;
  int start = 0;
  int end = 0;
};

// Either a section, meaning a heading plus everything until the next heading at the same or a
// higher level, or a body block. The unnamed root holds whatever comes before the first heading.
// After finish(), text holds the full content and outline holds only the nested heading lines.
struct MdNode {
  bool section = false;
  int level = 0;
  std::string heading;
  int start = 0;
  int end = 0;
  std::string text;
  std::string outline;
  std::vector<MdNode> children;
  // Body blocks only (emit() is only called on the root and on sections).
  BlockKind kind = BlockKind::other;
  std::vector<Unit> units;
  std::string wrap_before;  // table header and delimiter rows, or the opening fence
  std::string wrap_after;   // the closing fence

  // Always rebuilt in ATX form, however the source wrote the heading; for example, level 2 "Setup"
  // gives "## Setup".
  std::string heading_line() const { return std::string(static_cast<std::size_t>(level), '#') + " " + heading; }
};

// Sizes come from common::utf8_length rather than the byte count, so multibyte text is measured by
// its characters.
std::size_t chars(std::string_view text) {
  return common::utf8_length(text);
}

// Empty parts are skipped, so separators never double: join({"a", "", "b"}, "\n\n") gives
// "a\n\nb".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!first) out.append(sep);
    out.append(part);
    first = false;
  }
  return out;
}

class Lines {
 public:
  // Stores views into `text`, which must outlive this object. A trailing newline yields a final
  // empty line, and empty text yields one empty line.
  explicit Lines(std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      auto end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      lines_.push_back(text.substr(pos, end - pos));
      if (end == text.size()) break;
      pos = end + 1;
    }
  }
  // 1-based, inclusive; out-of-range lines are empty.
  std::string_view line(int n) const {
    return n >= 1 && static_cast<std::size_t>(n) <= lines_.size() ? lines_[static_cast<std::size_t>(n - 1)]
                                                                  : std::string_view();
  }
  // Strips trailing whitespace, including '\r', so CRLF endings and blank tails never reach a
  // chunk. Leading indentation is kept.
  std::string slice(int first, int last) const {
    std::string out;
    for (int n = first; n <= last; ++n) {
      if (n > first) out += '\n';
      out.append(line(n));
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r' || out.back() == '\t')) {
      out.pop_back();
    }
    return out;
  }

 private:
  std::vector<std::string_view> lines_;
};

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};

// Takes the heading's first source line and sets `atx` when that line starts with '#'. A setext
// heading's line is returned trimmed. For example, "## Title ##" gives "Title", while "## C#"
// keeps "C#" because that '#' follows a letter.
std::string heading_text(std::string_view first_line, bool& atx) {
  std::string_view line = common::trim(first_line);
  atx = !line.empty() && line.front() == '#';
  if (!atx) return std::string(line);
  while (!line.empty() && line.front() == '#') line.remove_prefix(1);
  line = common::trim(line);
  // An ATX closing sequence is not part of the heading.
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == '#') --end;
  if (end < line.size() && (end == 0 || line[end - 1] == ' ' || line[end - 1] == '\t')) line = line.substr(0, end);
  return std::string(common::trim(line));
}

// Turns one top-level cmark block into a body node whose text is its exact source lines. Line
// numbers are shifted by `offset`, the number of lines the front matter takes, so they refer to
// the whole file.
MdNode body_block(cmark_node* block, const Lines& lines, int offset) {
  MdNode node;
  const int first = cmark_node_get_start_line(block);
  // Guards against a block whose reported end comes before its start, so at least one line is
  // always sliced.
  const int last = std::max(first, cmark_node_get_end_line(block));
  node.text = lines.slice(first, last);
  node.start = first + offset;
  // The end is recounted from the sliced text, so trailing blank lines that slice() trimmed are
  // not counted.
  node.end = node.start + static_cast<int>(std::count(node.text.begin(), node.text.end(), '\n'));
  const std::string type = cmark_node_get_type_string(block);
  int fence_length = 0, fence_offset = 0;
  char fence_char = 0;
  if (type == "table") {
    node.kind = BlockKind::table;
    // The first two lines of a GFM table are the header and delimiter rows; every part repeats
    // them.
    node.wrap_before = std::string(lines.line(first)) + "\n" + std::string(lines.line(first + 1));
    // node.end minus offset turns the file line back into a body line for Lines.
    for (int n = first + 2; n <= node.end - offset; ++n)
      node.units.push_back({std::string(lines.line(n)), n + offset, n + offset});
  } else if (cmark_node_get_type(block) == CMARK_NODE_CODE_BLOCK &&
             cmark_node_get_fenced(block, &fence_length, &fence_offset, &fence_char) != 0) {
    node.kind = BlockKind::code;
    node.wrap_before = std::string(lines.line(first));
    const int last_line = node.end - offset;
    const std::string_view closing = common::trim(lines.line(last_line));
    // The fence counts as closed only when the block has more than one line and its last line
    // starts with the fence character. Otherwise a closing fence is made from the opening's indent
    // and at least three fence characters, so each part of a split block is a complete fence.
    const bool closed = last_line > first && !closing.empty() && closing.front() == fence_char;
    node.wrap_after = closed ? std::string(lines.line(last_line))
                             : std::string(static_cast<std::size_t>(fence_offset), ' ') +
                                   std::string(static_cast<std::size_t>(std::max(fence_length, 3)), fence_char);
    // Only the lines between the fences become units; an unclosed block also includes its last
    // line.
    for (int n = first + 1; n <= (closed ? last_line - 1 : last_line); ++n) {
      node.units.push_back({std::string(lines.line(n)), n + offset, n + offset});
    }
  } else if (cmark_node_get_type(block) == CMARK_NODE_LIST) {
    node.kind = BlockKind::list;
    for (cmark_node* item = cmark_node_first_child(block); item != nullptr; item = cmark_node_next(item)) {
      const int a = cmark_node_get_start_line(item);
      // Each list item is one unit sliced from its own lines, so a nested list stays inside its
      // item. Blank items are dropped.
      Unit unit{lines.slice(a, std::max(a, cmark_node_get_end_line(item))), a + offset, 0};
      if (common::trim(unit.text).empty()) continue;
      unit.end = unit.start + static_cast<int>(std::count(unit.text.begin(), unit.text.end(), '\n'));
      node.units.push_back(std::move(unit));
    }
  }
  // A table without body rows, a list whose items are all blank, and any other block fall back to
  // one unit per source line. Fenced code is exempt, so an empty fenced block keeps no units and
  // split() emits nothing for it.
  if (node.units.empty() && node.kind != BlockKind::code) {
    node.kind = BlockKind::other;
    for (int n = node.start; n <= node.end; ++n) node.units.push_back({std::string(lines.line(n - offset)), n, n});
  }
  return node;
}

// Works bottom-up. A section's text is its children's content separated by blank lines. Its
// outline keeps only the nested headings. Its line range widens to cover all its children.
void finish(MdNode& node) {
  std::vector<std::string> texts;
  std::vector<std::string> outlines;
  for (auto& child : node.children) {
    if (child.section) {
      finish(child);
      // A child section with no content still contributes its heading line.
      texts.push_back(child.text.empty() ? child.heading_line() : child.heading_line() + "\n\n" + child.text);
      outlines.push_back(child.outline.empty() ? child.heading_line() : child.heading_line() + "\n\n" + child.outline);
    } else {
      texts.push_back(child.text);
    }
  }
  node.text = join(texts, "\n\n");
  node.outline = join(outlines, "\n\n");
  if (!node.children.empty()) {
    node.start = std::min(node.start, node.children.front().start);
    for (const auto& child : node.children) node.end = std::max(node.end, child.end);
  }
}

// Walks the finished tree and appends chunks to `out`. With embed_toc, each chunk is framed by the
// headings above it (`before`) and the outlines of the sections around it (`after`).
class Emitter {
 public:
  Emitter(const std::string& path, MarkdownChunkOptions options, ChunkedFile& out)
      : path_(path), options_(options), out_(out) {}

  // Emits a node whole when it fits. Otherwise it emits runs of body blocks and recurses into each
  // child section. `before` is taken by value because each level appends its own heading.
  void emit(const MdNode& node, std::vector<std::string> before, const std::vector<std::string>& after) {
    if (node.text.empty()) return;
    if (node.section) before.push_back(node.heading_line());
    // Only the node's own text is measured, so the headings and outlines that add() puts around it
    // can push a chunk past chunk_chars.
    if (chars(node.text) <= options_.chunk_chars) {
      add(before, node.text, after, node.start, node.end);
      return;
    }
    // Body runs of an oversized node are followed by that node's whole outline, while a child
    // section gets only the outlines of the sections after it.
    std::vector<std::string> run_after{node.outline};
    run_after.insert(run_after.end(), after.begin(), after.end());
    std::vector<const MdNode*> run;
    std::vector<std::string> earlier = before;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      const MdNode& child = node.children[i];
      if (!child.section) {
        run.push_back(&child);
        continue;
      }
      // Body blocks before a section are flushed first, so chunks come out in document order.
      emit_run(run, before, run_after);
      run.clear();
      std::vector<std::string> later;
      for (std::size_t j = i + 1; j < node.children.size(); ++j) {
        const MdNode& sibling = node.children[j];
        if (sibling.section) later.push_back(outline_of(sibling));
      }
      later.insert(later.end(), after.begin(), after.end());
      // The child gets the outlines of earlier siblings before it and of later ones after it. For
      // sections A, B and C, B sees A's outline before and C's after.
      emit(child, earlier, later);
      earlier.push_back(outline_of(child));
    }
    emit_run(run, before, run_after);
  }

 private:
  static std::string outline_of(const MdNode& section) {
    return section.outline.empty() ? section.heading_line() : section.heading_line() + "\n\n" + section.outline;
  }

  // Packs consecutive blocks greedily into chunks of at most chunk_chars, counting each blank-line
  // separator as 2 characters. A block too large on its own closes the current pack and is split.
  void emit_run(const std::vector<const MdNode*>& run, const std::vector<std::string>& before,
                const std::vector<std::string>& after) {
    std::vector<const MdNode*> blocks;
    for (const auto* block : run) {
      if (!block->text.empty()) blocks.push_back(block);
    }
    if (blocks.empty()) return;
    std::vector<const MdNode*> pack;
    std::size_t pack_chars = 0;
    auto flush = [&] {
      if (pack.empty()) return;
      std::vector<std::string> texts;
      for (const auto* block : pack) texts.push_back(block->text);
      add(before, join(texts, "\n\n"), after, pack.front()->start, pack.back()->end);
      pack.clear();
      pack_chars = 0;
    };
    for (const auto* block : blocks) {
      const std::size_t size = chars(block->text);
      if (size > options_.chunk_chars) {
        flush();
        split(*block, before, after);
        continue;
      }
      // For example, with chunk_chars 100 and blocks of 60, 30 and 20: 60+2+30 = 92 fits, but
      // 92+2+20 = 114 does not, so [60, 30] is flushed and 20 starts a new pack.
      const std::size_t with = pack.empty() ? size : pack_chars + 2 + size;
      if (with > options_.chunk_chars) {
        flush();
        pack_chars = size;
      } else {
        pack_chars = with;
      }
      pack.push_back(block);
    }
    flush();
  }

  // Cuts a block at unit boundaries into parts joined by single newlines. The wrapper lines are
  // added to every part, so their size is taken off the budget first.
  void split(const MdNode& block, const std::vector<std::string>& before, const std::vector<std::string>& after) {
    if (block.kind == BlockKind::code && block.units.empty()) return;
    std::string wrap_prefix = block.wrap_before.empty() ? std::string() : block.wrap_before + "\n";
    std::string wrap_suffix = block.wrap_after.empty() ? std::string() : "\n" + block.wrap_after;
    const std::size_t wrapper = chars(wrap_prefix) + chars(wrap_suffix);
    // The budget never drops below 64, so a wrapper larger than chunk_chars still leaves room for
    // content; for example, chunk_chars 1000 with a 30-character wrapper gives 970.
    const std::size_t budget =
        std::max<std::size_t>(64, options_.chunk_chars > wrapper ? options_.chunk_chars - wrapper : 0);
    std::vector<std::vector<const Unit*>> parts;
    std::size_t current = 0;
    for (const auto& unit : block.units) {
      const std::size_t size = chars(unit.text);
      // A unit larger than the budget still gets a part of its own, because units are never cut.
      if (!parts.empty() && !parts.back().empty() && current + 1 + size <= budget) {
        parts.back().push_back(&unit);
        current += 1 + size;
      } else {
        parts.push_back({&unit});
        current = size;
      }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::string body;
      for (const auto* unit : parts[i]) {
        if (!body.empty() || unit != parts[i].front()) body += '\n';
        body += unit->text;
      }
      std::string content = wrap_prefix + body + wrap_suffix;
      // A multi-part block gets a label such as "[Part 2/3]" outside the wrapper, and the budget
      // does not count that label.
      if (parts.size() > 1)
        content = "[Part " + std::to_string(i + 1) + "/" + std::to_string(parts.size()) + "]\n\n" + content;
      add(before, content, after, parts[i].front()->start, parts[i].back()->end);
    }
  }

  // The chunk id is derived from the path, the line range and the final framed text. The id is
  // also recorded on the file's node in the order chunks are emitted.
  void add(const std::vector<std::string>& before, const std::string& content, const std::vector<std::string>& after,
           int start, int end) {
    FileChunk chunk;
    chunk.path = path_;
    // With embed_toc the text reads: the headings above, then the content, then the outlines
    // after, each group separated by a blank line. join() drops empty groups.
    chunk.text = options_.embed_toc ? join({join(before, "\n\n"), content, join(after, "\n\n")}, "\n\n") : content;
    chunk.start_line = start;
    chunk.end_line = end;
    chunk.id = chunk_id(chunk.path, chunk.start_line, chunk.end_line, chunk.text);
    out_.node.chunk_ids.push_back(chunk.id);
    out_.chunks.push_back(std::move(chunk));
  }

  const std::string& path_;
  MarkdownChunkOptions options_;
  ChunkedFile& out_;
};

}  // namespace

// Produces the file's node record (front matter, links, chunk ids) and its chunks. Links and front
// matter are taken even when the body is blank, in which case no chunks are made. A chunk_chars
// below 100 is raised to 100.
ChunkedFile chunk_markdown(const std::string& rel_path, double mtime, std::string_view text,
                           MarkdownChunkOptions options) {
  options.chunk_chars = std::max<std::size_t>(options.chunk_chars, 100);
  ChunkedFile result;
  result.node.path = rel_path;
  result.node.mtime = mtime;
  const MarkdownSplit split = split_markdown_front_matter(text);
  if (split.has_front_matter) result.node.front_matter = parse_front_matter_yaml(split.yaml);
  result.node.links = extract_links(split.body, rel_path);
  if (common::trim(split.body).empty()) return result;
  const int offset = split.body_line_offset;

  static std::once_flag registered;
  // The GFM extensions are registered once per process; call_once keeps concurrent first calls
  // from racing.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  // Only the table extension is attached; without it, tables parse as paragraphs and split line by
  // line.
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table")) {
    cmark_parser_attach_syntax_extension(parser.get(), table);
  }
  cmark_parser_feed(parser.get(), split.body.data(), split.body.size());
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  if (!document) throw std::runtime_error("cannot parse Markdown");
  const Lines lines(split.body);

  MdNode root;
  // The root starts at the first body line, so a file without headings still gets a valid range.
  root.start = root.end = offset + 1;
  // The open sections as index paths from the root: children live in growing vectors, so pointers
  // into them would dangle.
  std::vector<std::vector<std::size_t>> path_stack{{}};
  auto node_at = [&](const std::vector<std::size_t>& path) {
    MdNode* node = &root;
    for (auto index : path) node = &node->children[index];
    return node;
  };
  for (cmark_node* block = cmark_node_first_child(document.get()); block != nullptr; block = cmark_node_next(block)) {
    if (cmark_node_get_type(block) == CMARK_NODE_HEADING) {
      const int level = std::max(1, cmark_node_get_heading_level(block));
      while (path_stack.size() > 1 && node_at(path_stack.back())->level >= level) path_stack.pop_back();
      MdNode section;
      section.section = true;
      section.level = level;
      bool atx = false;
      section.heading = heading_text(lines.line(cmark_node_get_start_line(block)), atx);
      section.start = section.end = cmark_node_get_start_line(block) + offset;
      MdNode* parent = node_at(path_stack.back());
      parent->children.push_back(std::move(section));
      auto child_path = path_stack.back();
      child_path.push_back(parent->children.size() - 1);
      path_stack.push_back(std::move(child_path));
      continue;
    }
    MdNode body = body_block(block, lines, offset);
    if (body.text.empty()) continue;
    // Blocks attach to the innermost open section, or to the root before any heading.
    node_at(path_stack.back())->children.push_back(std::move(body));
  }
  // Must run before emit(), which reads the text and outline this computes.
  finish(root);
  Emitter emitter(rel_path, options, result);
  emitter.emit(root, {}, {});
  return result;
}

}  // namespace mnemo
