#pragma once
// Readable, stable names for value-parameterised tests: the case's own `name` (or `model`) field
// instead of an index and a dump of the parameter's bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace testsupport {

inline std::string test_name_from(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return text.empty() ? std::string("unnamed") : text;
}

// Name generator for INSTANTIATE_TEST_SUITE_P: uses the parameter's `name` field.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    if constexpr (requires { info.param.name; }) {
      return test_name_from(std::string(info.param.name));
    } else {
      return test_name_from(std::string(info.param.model));
    }
  }
};

}  // namespace testsupport
