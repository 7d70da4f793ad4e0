#include "common/json_util.hpp"

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace common {
namespace {

// The library's own DOM builder, with a nesting count in front. Its parser is iterative; only
// what is done with the value afterwards recurses, so counting here is enough.
template <typename Json>
class DepthCappedSax {
 public:
  DepthCappedSax(Json& result, std::size_t max_depth) : dom_(result, true), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename Json::number_float_t v, const typename Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(typename Json::string_t& v) { return dom_.string(v); }
  bool binary(typename Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(typename Json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // A template, as the DOM builder's own: it rethrows what it is given, and a base-class reference
  // would turn the library's parse_error into a plain exception that callers do not catch.
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }
  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

template <typename Json>
Json parse_capped(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  if (max_bytes != 0 && text.size() > max_bytes) {
    throw Json::parse_error::create(101, text.size(), "JSON text longer than " + std::to_string(max_bytes) + " bytes",
                                    nullptr);
  }
  Json result;
  DepthCappedSax<Json> sax(result, max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  if (sax.too_deep()) {
    throw Json::parse_error::create(101, 0, "JSON nested deeper than " + std::to_string(max_depth) + " levels",
                                    nullptr);
  }
  if (!ok) {
    // The DOM builder rethrows the library's own parse_error when it is asked to, so a false
    // here without an exception is not expected; keep the contract regardless.
    throw Json::parse_error::create(101, 0, "malformed JSON", nullptr);
  }
  return result;
}

template <typename Json>
Json parse_or_discarded(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  try {
    return parse_capped<Json>(text, max_depth, max_bytes);
  } catch (const typename Json::parse_error&) {
    return Json(nlohmann::detail::value_t::discarded);
  }
}

}  // namespace

std::string dump_json(const nlohmann::json& value, int indent, bool ensure_ascii) {
  return value.dump(indent, ' ', ensure_ascii, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value, int indent, bool ensure_ascii) {
  return value.dump(indent, ' ', ensure_ascii, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json parse_json(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  return parse_capped<nlohmann::json>(text, max_depth, max_bytes);
}

nlohmann::ordered_json parse_ordered_json(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  return parse_capped<nlohmann::ordered_json>(text, max_depth, max_bytes);
}

nlohmann::json parse_json_or_discarded(std::string_view text, std::size_t max_depth, std::size_t max_bytes) {
  return parse_or_discarded<nlohmann::json>(text, max_depth, max_bytes);
}

nlohmann::ordered_json parse_ordered_json_or_discarded(std::string_view text, std::size_t max_depth,
                                                       std::size_t max_bytes) {
  return parse_or_discarded<nlohmann::ordered_json>(text, max_depth, max_bytes);
}

namespace {

// A string as compact JSON writes it (non-ASCII as is). The library's writer decodes every byte,
// which made the line of one long answer cost milliseconds; text that is not UTF-8 keeps the
// library's replacement characters.
void append_json_text(std::string& out, const std::string& text) {
  if (!is_valid_utf8(text)) {
    out += dump_json(nlohmann::ordered_json(text));
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, copied, i - copied);
    copied = i + 1;
    const char* named = c == '"'    ? "\\\""
                        : c == '\\' ? "\\\\"
                        : c == '\b' ? "\\b"
                        : c == '\f' ? "\\f"
                        : c == '\n' ? "\\n"
                        : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t"
                                    : nullptr;
    if (named) {
      out += named;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out.append(text, copied);
  out += '"';
}

}  // namespace

void append_json_line(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ',';
      first = false;
      append_json_text(out, key);
      out += ':';
      append_json_line(out, item);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      append_json_line(out, value[i]);
    }
    out += ']';
  } else if (value.is_string()) {
    append_json_text(out, value.get_ref<const std::string&>());
  } else {
    out += dump_json(value);
  }
}

}  // namespace common
