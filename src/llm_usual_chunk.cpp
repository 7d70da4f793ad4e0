// The usual chunk of a streamed chat completion, read without building a JSON tree.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.hpp"
#include "src/llm_stream.hpp"

namespace corvane {

// Nearly every chunk of a stream is a small object of one known shape, and building a JSON tree
// for each and freeing it again was most of the client's time. This reader takes exactly that shape
// and gives up on anything it is not sure of (an error member, a duplicate key, a number it would
// have to convert, an escape it does not know), leaving the chunk to the full parse. It accepts
// nothing that the full parse would reject, so both paths end in the same response.
namespace {

constexpr int MAX_SKIP_DEPTH = 64;

struct ChunkFragment {
  std::int64_t index = 0;
  std::string id;
  bool has_function = false;
  std::string name;
  std::string arguments;
};

// The text members of a delta, in the order `UsualChunk::text_spans` keeps them.
enum TextMember { CONTENT, REASONING_CONTENT, REASONING, TEXT_MEMBERS };

struct UsualChunk {
  bool has_usage = false;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::string finish_reason;
  bool has_delta = false;
  std::string content;
  std::string reasoning_content;
  std::string reasoning;
  std::vector<ChunkFragment> fragments;
  // Where each text member's string sits in the chunk, its quotes included; empty when the member
  // is absent or not a string.
  std::array<std::pair<std::size_t, std::size_t>, TEXT_MEMBERS> text_spans{};
};

// What a byte inside a string means to the reader: plain, the end of a plain run (a quote, a
// backslash or a control character), or part of a multi-byte character that needs checking.
constexpr std::uint8_t PLAIN = 0, STOP = 1, NON_ASCII = 2;
constexpr std::array<std::uint8_t, 256> STRING_BYTE = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c < 0x20 || c == '"' || c == '\\' ? STOP : c >= 0x80 ? NON_ASCII : PLAIN;
  }
  return table;
}();

// A key against a known name: the length first, then a compare of known size that the compiler
// does inline (this runs for every key of every chunk).
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && __builtin_memcmp(key.data(), name, N - 1) == 0;
}

class ChunkReader {
 public:
  explicit ChunkReader(std::string_view text) : text_(text) {}

  // False when the text is not of the usual shape (nothing is certain about it then).
  //
  // A stream's chunks mostly open with the same members this reader passes over (an id, the object
  // type, a time, the model), byte for byte. `known_start` is such an opening, as a chunk before
  // this one had it: the object's brace, members passed over and the comma after the last. When
  // this text opens with the same bytes it is read from there on, since the same bytes read the same
  // way. `start_length` receives this text's own such opening, for the next chunk.
  bool read(UsualChunk& chunk, std::string_view known_start, std::size_t& start_length) {
    start_length = 0;
    std::uint32_t seen = 0;
    if (!known_start.empty() && text_.size() > known_start.size() &&
        __builtin_memcmp(text_.data(), known_start.data(), known_start.size()) == 0) {
      pos_ = start_length = known_start.size();
    } else {
      skip_space();
      if (!eat('{')) return false;
      skip_space();
      if (eat('}')) return finished();
    }
    bool opening = true;  // every member so far was passed over
    const auto member = [&](std::string_view name, std::uint32_t& seen_here) {
      opening = opening && !is(name, "usage") && !is(name, "choices");
      return top_member(name, seen_here, chunk);
    };
    const auto after_comma = [&] {
      if (opening) start_length = pos_;
    };
    return members(member, seen, after_comma) && finished();
  }

  // The string whose opening quote is at `at`, decoded into `out`, when exactly `rest` follows it.
  bool string_followed_by(std::size_t at, std::string& out, std::string_view rest) {
    pos_ = at;
    return string(&out) && text_.substr(pos_) == rest;
  }

 private:
  enum class Type { String, Number, Object, Array, Literal, Invalid };

  bool finished() {
    skip_space();
    return pos_ == text_.size();
  }

  // Runs `member(key, seen)` for each key with the position at its value; `member` consumes the
  // value. `seen` is a bit set for the members that `once` guards.
  template <typename Member>
  bool object(Member&& member) {
    if (!eat('{')) return false;
    skip_space();
    if (eat('}')) return true;
    std::uint32_t seen = 0;
    return members(member, seen, [] {});
  }

  // An object's members from the first key on, through its closing brace; `after_comma` runs at
  // each key that follows a comma.
  template <typename Member, typename AfterComma>
  bool members(Member&& member, std::uint32_t& seen, AfterComma&& after_comma) {
    for (;;) {
      std::string_view name;
      if (!key(name)) return false;
      skip_space();
      if (!eat(':')) return false;
      skip_space();
      if (!member(name, seen)) return false;
      skip_space();
      if (!eat(',')) return eat('}');
      skip_space();
      after_comma();
    }
  }

  // A member this reader uses may appear once: for a repeated key the full parse keeps the last
  // value, which is not worth copying here.
  static bool once(std::uint32_t& seen, int bit) {
    const std::uint32_t mask = 1u << bit;
    if ((seen & mask) != 0) return false;
    seen |= mask;
    return true;
  }

  // A member name: a view of the text when it is plain, else decoded (valid until the next key).
  bool key(std::string_view& name) {
    if (!eat('"')) return false;
    const std::size_t start = pos_;
    bool non_ascii = false;
    skip_plain(non_ascii);
    if (!non_ascii && pos_ < text_.size() && text_[pos_] == '"') {
      name = text_.substr(start, pos_++ - start);
      return true;
    }
    pos_ = start - 1;
    if (!string(&key_scratch_)) return false;
    name = key_scratch_;
    return true;
  }

  template <typename Element>
  bool array(Element&& element) {
    if (!eat('[')) return false;
    skip_space();
    if (eat(']')) return true;
    for (std::size_t i = 0;; ++i) {
      if (!element(i)) return false;
      skip_space();
      if (eat(',')) {
        skip_space();
        continue;
      }
      return eat(']');
    }
  }

  bool top_member(std::string_view key, std::uint32_t& seen, UsualChunk& chunk) {
    if (is(key, "usage")) {
      if (!once(seen, 0)) return false;
      if (peek() != Type::Object) return skip_value(0);
      chunk.has_usage = true;
      return object([&](std::string_view name, std::uint32_t& usage_seen) {
        if (is(name, "prompt_tokens")) return once(usage_seen, 0) && integer_or_zero(chunk.prompt_tokens);
        if (is(name, "completion_tokens")) return once(usage_seen, 1) && integer_or_zero(chunk.completion_tokens);
        return skip_value(0);
      });
    }
    if (is(key, "choices")) {
      if (!once(seen, 1)) return false;
      if (peek() != Type::Array) return skip_value(0);
      return array([&](std::size_t i) {
        if (i > 0 || peek() != Type::Object) return skip_value(0);
        return object(
            [&](std::string_view name, std::uint32_t& choice_seen) { return choice_member(name, choice_seen, chunk); });
      });
    }
    if (is(key, "error")) return false;  // the full parse reports it
    return skip_value(0);
  }

  bool choice_member(std::string_view key, std::uint32_t& seen, UsualChunk& chunk) {
    if (is(key, "finish_reason")) return once(seen, 0) && text_or_empty(chunk.finish_reason);
    if (is(key, "delta")) {
      if (!once(seen, 1)) return false;
      if (peek() != Type::Object) return skip_value(0);
      chunk.has_delta = true;
      return object([&](std::string_view name, std::uint32_t& delta_seen) {
        if (is(name, "content")) return once(delta_seen, 0) && text_member(chunk, CONTENT, chunk.content);
        if (is(name, "reasoning_content")) {
          return once(delta_seen, 1) && text_member(chunk, REASONING_CONTENT, chunk.reasoning_content);
        }
        if (is(name, "reasoning")) return once(delta_seen, 2) && text_member(chunk, REASONING, chunk.reasoning);
        if (is(name, "tool_calls")) {
          if (!once(delta_seen, 3)) return false;
          if (peek() != Type::Array) return skip_value(0);
          return array([&](std::size_t) {
            if (peek() != Type::Object) return skip_value(0);
            ChunkFragment& fragment = chunk.fragments.emplace_back();
            return object([&](std::string_view field, std::uint32_t& fragment_seen) {
              return fragment_member(field, fragment_seen, fragment);
            });
          });
        }
        return skip_value(0);
      });
    }
    return skip_value(0);
  }

  bool fragment_member(std::string_view key, std::uint32_t& seen, ChunkFragment& fragment) {
    if (is(key, "index")) return once(seen, 0) && integer_or_zero(fragment.index);
    if (is(key, "id")) return once(seen, 1) && text_or_empty(fragment.id);
    if (is(key, "function")) {
      if (!once(seen, 2)) return false;
      if (peek() != Type::Object) return skip_value(0);
      fragment.has_function = true;
      return object([&](std::string_view name, std::uint32_t& function_seen) {
        if (is(name, "name")) return once(function_seen, 0) && text_or_empty(fragment.name);
        if (is(name, "arguments")) return once(function_seen, 1) && text_or_empty(fragment.arguments);
        return skip_value(0);
      });
    }
    return skip_value(0);
  }

  bool text_member(UsualChunk& chunk, TextMember member, std::string& out) {
    const std::size_t begin = pos_;
    if (!text_or_empty(out)) return false;
    if (text_[begin] == '"') chunk.text_spans[member] = {begin, pos_};
    return true;
  }

  // A text member as the tree reader takes it: a string's text, any other value empty.
  bool text_or_empty(std::string& out) {
    if (peek() == Type::String) return string(&out);
    out.clear();
    return skip_value(0);
  }

  // An integer member: a number that is not a plain integer is left to the full parse (it converts).
  bool integer_or_zero(std::int64_t& out) {
    if (peek() != Type::Number) {
      out = 0;
      return skip_value(0);
    }
    const std::size_t start = pos_;
    bool integral = true;
    if (!number(integral) || !integral) return false;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    const auto [end, error] = std::from_chars(first, last, out);
    return error == std::errc() && end == last;
  }

  [[gnu::always_inline]] Type peek() const {
    if (pos_ >= text_.size()) return Type::Invalid;
    const char c = text_[pos_];
    if (c == '"') return Type::String;
    if (c == '{') return Type::Object;
    if (c == '[') return Type::Array;
    if (c == '-' || (c >= '0' && c <= '9')) return Type::Number;
    if (c == 't' || c == 'f' || c == 'n') return Type::Literal;
    return Type::Invalid;
  }

  bool skip_value(int depth) {
    switch (peek()) {
      case Type::String:
        return string(nullptr);
      case Type::Number: {
        bool integral = true;
        return number(integral);
      }
      case Type::Literal:
        return literal("true") || literal("false") || literal("null");
      case Type::Object:
        if (depth >= MAX_SKIP_DEPTH) return false;
        return object([&](std::string_view, std::uint32_t&) { return skip_value(depth + 1); });
      case Type::Array:
        if (depth >= MAX_SKIP_DEPTH) return false;
        return array([&](std::size_t) { return skip_value(depth + 1); });
      case Type::Invalid:
        return false;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // JSON's number grammar; `integral` is cleared for a fraction or an exponent.
  bool number(bool& integral) {
    eat('-');
    if (eat('0')) {
      // no further integer digits after a leading zero
    } else if (!digits()) {
      return false;
    }
    if (eat('.')) {
      integral = false;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // A string with its escapes decoded into `*out`, or only checked when `out` is null. Raw bytes
  // must be valid UTF-8 without control characters, and a \u escape must not leave half a
  // surrogate pair: what the full parse refuses, this refuses.
  bool string(std::string* out) {
    if (out != nullptr) out->clear();
    if (!eat('"')) return false;
    for (;;) {
      const std::size_t start = pos_;
      bool non_ascii = false;
      skip_plain(non_ascii);
      const std::string_view run = text_.substr(start, pos_ - start);
      if (non_ascii && !common::is_valid_utf8(run)) return false;
      if (out != nullptr) out->append(run);
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\' || pos_ >= text_.size()) return false;  // a raw control character, or a cut escape
      const char escape = text_[pos_++];
      if (escape == 'u') {
        char32_t code = 0;
        if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          char32_t low = 0;
          if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) common::append_utf8(*out, code);
        continue;
      }
      const char decoded = simple_escape(escape);
      if (decoded == 0) return false;
      if (out != nullptr) *out += decoded;
    }
  }

  // Moves over the bytes of a string up to its next quote, backslash or control character (or the
  // end of the text); `non_ascii` is set when bytes of multi-byte characters were passed. Sixteen
  // bytes at a time where the machine can: most of a chunk is the text of its strings.
  void skip_plain(bool& non_ascii) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (pos_ + 16 <= text_.size()) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + pos_));
      // As signed bytes both the control characters and the bytes from 0x80 up are below 0x20;
      // the sign bits tell the latter apart.
      const int high = _mm_movemask_epi8(bytes);
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                           _mm_cmplt_epi8(bytes, space));
      const int stops = _mm_movemask_epi8(special) & ~high;
      if (stops == 0) {
        non_ascii |= high != 0;
        pos_ += 16;
        continue;
      }
      const int at = __builtin_ctz(static_cast<unsigned>(stops));
      non_ascii |= (high & ((1 << at) - 1)) != 0;
      pos_ += static_cast<std::size_t>(at);
      return;
    }
#endif
    while (pos_ < text_.size()) {
      const std::uint8_t kind = STRING_BYTE[static_cast<unsigned char>(text_[pos_])];
      if (kind == STOP) return;
      non_ascii |= kind == NON_ASCII;
      ++pos_;
    }
  }

  // The character a one-letter escape stands for; 0 for a letter JSON does not allow.
  static char simple_escape(char escape) {
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        return escape;
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;
    }
  }

  bool hex4(char32_t& code) {
    if (pos_ + 4 > text_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  [[gnu::always_inline]] bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  [[gnu::always_inline]] void skip_space() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string key_scratch_;
};

// A chunk can be the frame of those after it when its text is all it adds: a delta with at most
// one text that is not empty, and no usage, finish reason or tool call. Its hole is that text's
// string (or its only one), so the frame's other texts are empty and stay so. -1: not a frame.
int frame_hole(const UsualChunk& chunk) {
  if (!chunk.has_delta || chunk.has_usage || !chunk.finish_reason.empty() || !chunk.fragments.empty()) return -1;
  const std::array<const std::string*, TEXT_MEMBERS> texts = {&chunk.content, &chunk.reasoning_content,
                                                              &chunk.reasoning};
  int strings = 0;
  int only_string = -1;
  int filled = -1;
  for (int member = 0; member < TEXT_MEMBERS; ++member) {
    if (chunk.text_spans[member].second == 0) continue;
    ++strings;
    only_string = member;
    if (texts[member]->empty()) continue;
    if (filled >= 0) return -1;  // two texts: neither is the whole of what changes
    filled = member;
  }
  return filled >= 0 ? filled : strings == 1 ? only_string : -1;
}

const std::string EMPTY;

}  // namespace

// Within a stream, chunk after chunk is the same bytes around a different text. Once a chunk has
// been read in full, the next one that matches it byte for byte before and after its text string
// reads as that chunk with the new text: a JSON string ends at its first unescaped quote, so the
// bytes around it are the same members with the same values.
bool StreamAccumulator::add_usual_chunk(std::string_view data) {
  if (frame_.text >= 0 && data.size() > frame_.before.size() + frame_.after.size() &&
      __builtin_memcmp(data.data(), frame_.before.data(), frame_.before.size()) == 0 &&
      ChunkReader(data).string_followed_by(frame_.before.size() - 1, frame_text_, frame_.after)) {
    if (frame_.text == CONTENT) {
      add_text(frame_text_, EMPTY);
    } else {
      add_text(EMPTY, frame_text_);
    }
    return true;
  }
  UsualChunk chunk;
  std::size_t start_length = 0;
  if (!ChunkReader(data).read(chunk, usual_start_, start_length)) return false;
  if (data.substr(0, start_length) != usual_start_) usual_start_.assign(data.substr(0, start_length));
  frame_.text = frame_hole(chunk);
  if (frame_.text >= 0) {
    const auto [begin, end] = chunk.text_spans[frame_.text];
    frame_.before.assign(data.substr(0, begin + 1));
    frame_.after.assign(data.substr(end));
  }
  // The same steps in the same order as add_chunk.
  if (chunk.has_usage) {
    response_.prompt_tokens = chunk.prompt_tokens;
    response_.completion_tokens = chunk.completion_tokens;
  }
  if (!chunk.finish_reason.empty()) response_.finish_reason = std::move(chunk.finish_reason);
  if (!chunk.has_delta) return true;
  add_text(chunk.content, chunk.reasoning_content.empty() ? chunk.reasoning : chunk.reasoning_content);
  for (auto& fragment : chunk.fragments) {
    Slot& slot = slot_for(static_cast<int>(fragment.index), fragment.id);
    if (!fragment.has_function) continue;
    if (!fragment.name.empty()) slot.name = std::move(fragment.name);
    slot.arguments += fragment.arguments;
  }
  return true;
}

void StreamAccumulator::add_text(const std::string& content, const std::string& thinking) {
  if (!content.empty()) {
    response_.content += content;
    if (on_token_) on_token_(content);
  }
  if (!thinking.empty()) {
    response_.thinking += thinking;
    if (on_thinking_) on_thinking_(thinking);
  }
}

}  // namespace corvane
