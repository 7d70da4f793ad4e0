/*
 * Names the exception in flight, using the Itanium C++ ABI's current-exception and demangling
 * hooks.
 */
#include "common/exception_type.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace common {

std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  // Falls back to the mangled name when demangling fails. The demangled buffer is released with
  // std::free.
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

}  // namespace common
