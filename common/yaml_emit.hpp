#pragma once
// A small block-style YAML emitter for documents that other readers must read back exactly (skill front
// matter, memory notes): yaml-cpp's emitter drops the quotes that keep "yes" or "1.0" a string.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace common {

// Block-style YAML for `value`, ending in a newline: mappings in their order, sequences as "- " items.
// A string is written plain only when every YAML 1.1 and 1.2 reader must read it as that same string;
// otherwise double-quoted with escapes, or, when it spans lines and can, as a literal block. Non-ASCII
// text stays UTF-8 (invalid bytes become U+FFFD). Numbers, booleans and null are YAML scalars; a float
// always carries a dot so YAML 1.1 readers see a float too.
std::string emit_yaml_block(const nlohmann::ordered_json& value);

}  // namespace common
