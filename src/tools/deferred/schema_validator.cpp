/*
 * Checks a JSON value against a subset of JSON Schema and returns the first failure as a message
 * naming the data path, or nullopt if the value holds. Validator keeps the root schema for
 * resolving local "#/" references. validate handles the depth limit, $ref, allOf and oneOf/anyOf
 * by recursing, then check_keywords applies type, enum and const. It then hands off to the object,
 * array, string or number check, which recurse into nested properties and items. Each recursion
 * raises the depth, and the list of followed references travels along one data path and is reset
 * on each step into a property or item.
 */
#include "src/tools/deferred/schema_validator.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "common/json_util.hpp"
#include "common/utf8.hpp"
#include "src/tools/regex.hpp"

namespace corvane {

namespace {

using nlohmann::json;
using Failure = std::optional<std::string>;

// Compact one-line JSON, used inside error messages.
std::string compact(const json& value) {
  return common::dump_json(value);
}

// One reading of a JSON Pointer part: "~1" is "/" and "~0" is "~".
std::string unescape_pointer_part(std::string_view part) {
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    // A '~' not followed by 0 or 1 is kept as is. Example: "a~1b" becomes "a/b", and "~01" becomes
    // "~1" because the pair is consumed before the next character is read.
    if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '1' || part[i + 1] == '0')) {
      out.push_back(part[i + 1] == '1' ? '/' : '~');
      ++i;
    } else {
      out.push_back(part[i]);
    }
  }
  return out;
}

bool type_holds(std::string_view type, const json& value) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  // 1.0 is a float in the parsed document, so it is a number but not an integer.
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  return true;  // a type name we do not know never refuses
}

class Validator {
 public:
  explicit Validator(const json& root) : root_(root) {}

  // `followed` holds the references already followed at this data path, so a reference that comes
  // back to itself without consuming data is a cycle rather than endless recursion.
  Failure validate(const json& schema, const json& value, const std::string& path, int depth,
                   std::vector<std::string> followed) {
    // The depth limit bounds recursion through deeply nested data and long reference chains alike.
    if (depth > kMaxSchemaValidationDepth) {
      return path + " exceeds maximum nesting depth " + std::to_string(kMaxSchemaValidationDepth);
    }
    // Only object schemas are checked, so true, false or a stray number accept any value.
    if (!schema.is_object()) return std::nullopt;  // boolean and other non-object schemas hold

    if (const auto ref = schema.find("$ref"); ref != schema.end()) {
      // A non-string $ref is turned into text only for the messages; resolve refuses it.
      const std::string reference = ref->is_string() ? ref->get<std::string>() : compact(*ref);
      // Only a reference repeated at the same data path counts as a cycle. Example: "#/$defs/a"
      // pointing to "#/$defs/b", which points back to a, fails here on the second visit to a.
      if (std::find(followed.begin(), followed.end(), reference) != followed.end()) {
        return "Schema reference cycle: " + reference;
      }
      const json* target = nullptr;
      if (Failure failure = resolve(*ref, reference, target)) return failure;
      followed.push_back(reference);
      // When $ref is present, the other keywords of this schema object are not checked; only the
      // target is.
      return validate(*target, value, path, depth + 1, std::move(followed));
    }

    // The schema without allOf is checked first as one schema, so its own oneOf, anyOf and
    // keywords still apply. Then each part is checked in order, and the first failure wins.
    if (const auto all_of = schema.find("allOf"); all_of != schema.end() && all_of->is_array()) {
      json rest = schema;
      rest.erase("allOf");
      if (!rest.empty()) {
        if (Failure failure = validate(rest, value, path, depth + 1, followed)) return failure;
      }
      for (const json& part : *all_of) {
        if (Failure failure = validate(part, value, path, depth + 1, followed)) return failure;
      }
      return std::nullopt;
    }

    // Only the first keyword found is handled here, oneOf before anyOf. The other stays in the
    // base and is checked within each merged branch.
    for (const char* keyword : {"oneOf", "anyOf"}) {
      const auto branches = schema.find(keyword);
      if (branches == schema.end() || !branches->is_array()) continue;
      return check_branches(schema, *branches, keyword, value, path, depth, followed);
    }

    return check_keywords(schema, value, path, depth);
  }

 private:
  Failure resolve(const json& ref, const std::string& reference, const json*& target) const {
    // Only strings starting with "#/" are resolved, always against the root schema passed to the
    // constructor.
    if (!ref.is_string() || reference.rfind("#/", 0) != 0) return "Unsupported schema reference: " + reference;
    const json* node = &root_;
    std::size_t start = 2;
    while (true) {
      const std::size_t end = reference.find('/', start);
      const std::string part = unescape_pointer_part(
          std::string_view(reference).substr(start, end == std::string::npos ? end : end - start));
      // An object key is tried before an array index. An index must be all digits, under ten
      // characters (which keeps stoul from overflowing) and in range. Example: "#/$defs/items/0"
      // walks $defs, then items, then element 0 if items is an array.
      if (node->is_object() && node->contains(part)) {
        node = &node->at(part);
      } else if (node->is_array() && !part.empty() && part.size() < 10 &&
                 std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                 std::stoul(part) < node->size()) {
        node = &node->at(std::stoul(part));
      } else {
        return "Unresolved schema reference: " + reference;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // A target that is not an object, such as true, is refused rather than treated as a boolean
    // schema.
    if (!node->is_object()) return "Schema reference is not an object: " + reference;
    target = node;
    return std::nullopt;
  }

  Failure check_branches(const json& schema, const json& branches, const std::string& keyword, const json& value,
                         const std::string& path, int depth, const std::vector<std::string>& followed) {
    // Each branch is merged over the schema minus this keyword, with branch keys overriding, so
    // sibling keywords apply inside every branch. A non-object branch leaves just the base.
    json base = schema;
    base.erase(keyword);
    std::size_t held = 0;
    std::vector<std::string> errors;
    for (const json& branch : branches) {
      json merged = base;
      if (branch.is_object()) {
        for (const auto& [key, sub] : branch.items()) merged[key] = sub;
      }
      if (Failure failure = validate(merged, value, path, depth + 1, followed)) {
        errors.push_back(std::move(*failure));
      } else {
        ++held;
      }
    }
    const bool one_of = keyword == "oneOf";
    // Example: two branches that both hold give held 2, which fails oneOf but passes anyOf.
    if (one_of ? held == 1 : held >= 1) return std::nullopt;
    std::string joined;
    // All branch errors are joined with "; ", so the message shows why each branch failed.
    for (const std::string& error : errors) joined += (joined.empty() ? "" : "; ") + error;
    return path + " must match " + (one_of ? "exactly one " : "at least one ") + keyword + " schema: " + joined;
  }

  Failure check_keywords(const json& schema, const json& value, const std::string& path, int depth) {
    if (const auto type = schema.find("type"); type != schema.end()) {
      std::vector<std::string> names;
      // Non-string entries in a type array are ignored; if none remain, no type check happens.
      if (type->is_string()) names.push_back(type->get<std::string>());
      if (type->is_array()) {
        for (const json& name : *type) {
          if (name.is_string()) names.push_back(name.get<std::string>());
        }
      }
      // The value has to fit just one of the named types. Example: type ["string", "null"] with
      // the value 5 fails with "<path> must be string or null".
      if (!names.empty() &&
          std::none_of(names.begin(), names.end(), [&](const std::string& name) { return type_holds(name, value); })) {
        std::string expected;
        for (const std::string& name : names) expected += (expected.empty() ? "" : " or ") + name;
        return path + " must be " + expected;
      }
    }
    if (const auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array()) {
      // Membership uses JSON equality, so 1 and "1" differ.
      if (std::find(allowed->begin(), allowed->end(), value) == allowed->end()) {
        return path + " must be one of " + compact(*allowed);
      }
    }
    if (const auto constant = schema.find("const"); constant != schema.end() && *constant != value) {
      return path + " must equal " + compact(*constant);
    }
    // One kind-specific check runs, chosen by the value's JSON kind; booleans and null stop here.
    if (value.is_object()) return check_object(schema, value, path, depth);
    if (value.is_array()) return check_array(schema, value, path, depth);
    if (value.is_string()) return check_string(schema, value.get_ref<const std::string&>(), path);
    if (value.is_number()) return check_number(schema, value, path);
    return std::nullopt;
  }

  static std::optional<std::size_t> count_keyword(const json& schema, const char* keyword) {
    const auto it = schema.find(keyword);
    if (it == schema.end() || !it->is_number()) return std::nullopt;
    const double limit = it->get<double>();
    // Zero, negative and NaN limits all become 0, and positive fractions truncate, so minItems 2.7
    // acts as 2.
    if (!(limit > 0)) return std::size_t{0};
    // Past 2^53 no real count comes near; clamping keeps the conversion defined.
    return limit >= 9.0e15 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(limit);
  }

  // Properties and items start a new data path, so they start with no references followed.
  Failure check_object(const json& schema, const json& value, const std::string& path, int depth) {
    if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      for (const json& name : *required) {
        // Required names are checked in their listed order and the first missing one is reported.
        // Example: at path "params" this gives "params.city is required".
        if (name.is_string() && !value.contains(name.get<std::string>())) {
          return path + "." + name.get<std::string>() + " is required";
        }
      }
    }
    static const json kNoProperties = json::object();
    const auto properties_it = schema.find("properties");
    const json& properties =
        properties_it != schema.end() && properties_it->is_object() ? *properties_it : kNoProperties;
    const auto additional = schema.find("additionalProperties");
    // Only an explicit false forbids extra keys. All unknown keys are listed in one message,
    // separated by commas.
    if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>()) {
      std::string unknown;  // the object's keys come sorted already
      for (const auto& [key, item] : value.items()) {
        if (!properties.contains(key)) unknown += (unknown.empty() ? "" : ", ") + key;
      }
      if (!unknown.empty()) return path + " contains unknown fields: " + unknown;
    }
    if (const auto least = count_keyword(schema, "minProperties"); least && value.size() < *least) {
      return path + " has too few properties";
    }
    if (const auto most = count_keyword(schema, "maxProperties"); most && value.size() > *most) {
      return path + " has too many properties";
    }
    for (const auto& [key, item] : value.items()) {
      const auto property = properties.find(key);
      const json* sub = nullptr;
      if (property != properties.end()) {
        sub = &*property;
      } else if (additional != schema.end() && additional->is_object()) {
        sub = &*additional;
      }
      if (!sub) continue;
      // An empty reference list is passed because a step into the data breaks any reference loop.
      if (Failure failure = validate(*sub, item, path + "." + key, depth + 1, {})) return failure;
    }
    return std::nullopt;
  }

  Failure check_array(const json& schema, const json& value, const std::string& path, int depth) {
    if (const auto least = count_keyword(schema, "minItems"); least && value.size() < *least) {
      return path + " has too few items";
    }
    if (const auto most = count_keyword(schema, "maxItems"); most && value.size() > *most) {
      return path + " has too many items";
    }
    if (const auto unique = schema.find("uniqueItems");
        unique != schema.end() && unique->is_boolean() && unique->get<bool>() && value.size() > 1) {
      // Sorting keeps 100,000 items cheap; object members compare regardless of their order.
      std::vector<const json*> items;
      items.reserve(value.size());
      for (const json& item : value) items.push_back(&item);
      // Sorting the pointers leaves the array untouched. Equal items end up adjacent, so one pass
      // finds any duplicate.
      std::sort(items.begin(), items.end(), [](const json* a, const json* b) { return *a < *b; });
      for (std::size_t i = 1; i < items.size(); ++i) {
        if (*items[i - 1] == *items[i]) return path + " must contain unique items";
      }
    }
    // Only a single items schema is applied, to every element; a non-object items value is
    // ignored.
    if (const auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (Failure failure = validate(*items, value[i], path + "[" + std::to_string(i) + "]", depth + 1, {})) {
          return failure;
        }
      }
    }
    return std::nullopt;
  }

  static Failure check_string(const json& schema, const std::string& text, const std::string& path) {
    const auto least = count_keyword(schema, "minLength");
    const auto most = count_keyword(schema, "maxLength");
    // The UTF-8 length is computed only when a bound is set.
    if (least || most) {
      const std::size_t length = common::utf8_length(text);
      if (least && length < *least) return path + " is too short";
      if (most && length > *most) return path + " is too long";
    }
    if (const auto pattern = schema.find("pattern"); pattern != schema.end() && pattern->is_string()) {
      std::string error;
      // The pattern is compiled on every check.
      const auto regex = Regex::compile(pattern->get_ref<const std::string&>(), error);
      // A pattern that does not compile, or a search that hits the match limit, is no match.
      if (!regex || regex->search(text) != RegexMatch::match) return path + " does not match the required pattern";
    }
    return std::nullopt;
  }

  static Failure check_number(const json& schema, const json& value, const std::string& path) {
    const auto minimum = schema.find("minimum");
    // Comparison is by JSON value, so an integer value compares numerically against a float bound.
    // Non-number bounds are ignored.
    if (minimum != schema.end() && minimum->is_number() && value < *minimum) return path + " is below minimum";
    const auto maximum = schema.find("maximum");
    if (maximum != schema.end() && maximum->is_number() && value > *maximum) return path + " exceeds maximum";
    return std::nullopt;
  }

  // This is a reference, so the validator must not outlive the schema it was built from; that
  // holds for the temporary in validate_against_schema.
  const json& root_;
};

}  // namespace

std::optional<std::string> validate_against_schema(const nlohmann::json& schema, const nlohmann::json& value,
                                                   const std::string& path) {
  // The schema is also the root, so "#/..." references resolve against it. Depth starts at 1, with
  // no references followed.
  return Validator(schema).validate(schema, value, path, 1, {});
}

}  // namespace corvane
