#include "src/tools/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <new>

namespace corvane {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::~Regex() = default;

std::unique_ptr<Regex> Regex::compile(std::string_view pattern, const Options& options, std::string& error) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  int code = 0;
  PCRE2_SIZE offset = 0;
  auto impl = std::make_unique<Impl>();
  impl->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &code, &offset, nullptr);
  if (!impl->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    error = std::string(reinterpret_cast<const char*>(message)) + " at position " + std::to_string(offset);
    return nullptr;
  }
  pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
  impl->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl->context, options.match_limit);
  pcre2_set_depth_limit(impl->context, options.match_limit);
  return std::unique_ptr<Regex>(new Regex(std::move(impl)));
}

namespace {

// search() asks only whether there is a match: one pair of offsets will do (a match that has more
// groups than room still reports success), and one block per thread serves every search of it,
// as a search over many short lines would otherwise spend its time allocating.
pcre2_match_data* search_scratch() {
  struct Scratch {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Scratch() { pcre2_match_data_free(data); }
  };
  thread_local Scratch scratch;
  return scratch.data;
}

}  // namespace

RegexMatch Regex::search(std::string_view subject) const {
  pcre2_match_data* data = search_scratch();
  if (!data) throw std::bad_alloc();
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data,
                             impl_->context);
  if (rc >= 0) return RegexMatch::match;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
    return RegexMatch::limit_hit;
  }
  return RegexMatch::no_match;
}

bool Regex::capture(std::string_view subject, int group, std::string& out) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data,
                             impl_->context);
  bool found = false;
  if (rc > group) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    if (ovector[2 * group] != PCRE2_UNSET) {
      out.assign(subject.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
      found = true;
    }
  }
  pcre2_match_data_free(data);
  return found;
}

}  // namespace corvane
