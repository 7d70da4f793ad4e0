#pragma once
// The calculator skill: one arithmetic operation on two numbers.
#include <optional>
#include <string_view>

namespace tinker {

class SkillRegistry;

void register_calculator(SkillRegistry& registry);

// Reads a decimal floating-point number as the calculator accepts it: surrounding blanks, a sign,
// exponents, "inf"/"infinity"/"nan" in any case. Nothing else may follow.
std::optional<double> parse_number(std::string_view text);

}  // namespace tinker
