#include "common/json_util.hpp"

#include <nlohmann/json.hpp>

namespace common {

std::string dump_json(const nlohmann::json& value, int indent, bool ensure_ascii) {
  return value.dump(indent, ' ', ensure_ascii, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value, int indent, bool ensure_ascii) {
  return value.dump(indent, ' ', ensure_ascii, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text); }

nlohmann::ordered_json parse_ordered_json(std::string_view text) {
  return nlohmann::ordered_json::parse(text);
}

}  // namespace common
