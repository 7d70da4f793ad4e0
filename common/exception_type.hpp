#pragma once
// The readable type name of the exception being handled, for error reports.
#include <string>

namespace common {

// The demangled type of the exception in flight (call it inside a catch block), or "unknown".
std::string current_exception_type();

}  // namespace common
