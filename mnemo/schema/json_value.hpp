#pragma once
// A JSON value held by pointer, so engine headers can carry configuration and results without
// pulling nlohmann/json.hpp into every file that includes them.
#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace mnemo {

// Owns one JSON value (null when default-constructed); copies are deep.
class JsonValue {
 public:
  JsonValue();
  JsonValue(const nlohmann::json& value);  // NOLINT(google-explicit-constructor): a value is a value
  JsonValue(nlohmann::json&& value);       // NOLINT(google-explicit-constructor)
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  nlohmann::json& get() { return *value_; }
  const nlohmann::json& get() const { return *value_; }
  nlohmann::json& operator*() { return *value_; }
  const nlohmann::json& operator*() const { return *value_; }
  nlohmann::json* operator->() { return value_.get(); }
  const nlohmann::json* operator->() const { return value_.get(); }

  static JsonValue object();

 private:
  std::unique_ptr<nlohmann::json> value_;  // never null
};

}  // namespace mnemo
