#pragma once
// UUID texts: the canonical form of an id that reads as a UUID, and name-based (version 5) UUIDs.
#include <optional>
#include <string>
#include <string_view>

namespace mnemo {

// An id "reads as a UUID" when, after removing a leading "urn:" and/or "uuid:" (any case), the
// braces and the hyphens, exactly 32 hexadecimal digits (any case) remain; the result is the
// lower-case hyphenated form 8-4-4-4-12. Nullopt otherwise.
std::optional<std::string> canonical_uuid(std::string_view text);

// The version-5 (SHA-1) UUID of `name` in the URL namespace, lower-case and hyphenated.
std::string uuid5_url(std::string_view name);

}  // namespace mnemo
