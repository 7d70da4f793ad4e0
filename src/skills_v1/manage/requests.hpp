#pragma once
// The five request records of skill management as one table: the tool's JSON Schema is generated from it,
// and every request is checked against it (unknown fields refused, defaults filled in).
#include <nlohmann/json.hpp>
#include <string>

namespace corvane::manage {

// The request with defaults filled in. Raises invalid_params "Invalid SkillManage parameters." with
// details {"errors": [...]} when a field breaks its rule, or "Unsupported SkillManage action: <action>".
nlohmann::ordered_json check_request(const nlohmann::ordered_json& params, const std::string& action);

// {"type": "object", "oneOf": [five shapes], "$defs": {...}}: compact, so the tool search shows it whole.
nlohmann::json skill_manage_parameters();

}  // namespace corvane::manage
