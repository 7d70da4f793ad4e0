#pragma once
// Checks a deferred tool's parameters against its JSON Schema, with the messages the model sees.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace corvane {

// Nesting of schema plus data beyond this fails rather than recursing further.
inline constexpr int kMaxSchemaValidationDepth = 64;

// The first failure as a message ("params.name is required", ...), or none when `value` holds.
// `schema` is also the root that local "#/..." references resolve against.
std::optional<std::string> validate_against_schema(const nlohmann::json& schema, const nlohmann::json& value,
                                                   const std::string& path = "params");

}  // namespace corvane
