/*
 * Holds one heap-allocated JSON value per JsonValue and copies it deeply. Assignments write into
 * the existing value instead of replacing the pointer, and moves leave the source holding null, so
 * the pointer is never empty.
 */
#include "mnemo/schema/json_value.hpp"

#include <nlohmann/json.hpp>

namespace mnemo {

JsonValue::JsonValue() : value_(std::make_unique<nlohmann::json>()) {}
JsonValue::JsonValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<nlohmann::json>(*other.value_)) {}
// A moved-from value stays usable (null) so the pointer is never empty.
JsonValue::JsonValue(JsonValue&& other) noexcept : value_(std::make_unique<nlohmann::json>(std::move(*other.value_))) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Copies into the held value; the self-check skips a copy onto itself.
  if (this != &other) *value_ = *other.value_;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) *value_ = std::move(*other.value_);
  return *this;
}
JsonValue::~JsonValue() = default;

JsonValue JsonValue::object() {
  return JsonValue(nlohmann::json::object());
}

}  // namespace mnemo
