#pragma once
// Plug-ins: the code that links libraries few runs need (the database clients, the Secret Service with
// glib, the spreadsheet engine) lives in `lib/corvane-<name>.so` beside the executable and is loaded on
// first use, so a chat worker or `corvane -p` that never touches them does not pay the loader's
// symbol binding for them. A program that links a plug-in's static library (tests, benchmarks) uses
// that copy and loads nothing: the core refers to the plug-in's factory weakly, and the static library
// makes the linker keep it.
#include <mutex>
#include <string>

namespace common::plugin {

// Loads `lib/corvane-<name>.so` beside the running executable (never closed) and returns the address
// of `symbol` in it; nullptr with the reason in `error`.
void* load_symbol(const std::string& name, const char* symbol, std::string& error);

// One plug-in's interface, found once per process and then shared: the factory linked into the
// program when there is one, else the one in the plug-in's file. Safe from several threads at once.
template <typename Interface>
class Slot {
 public:
  using Factory = const Interface* (*)();

  // `linked` is the weakly referenced factory: non-null only when the plug-in's static library is linked in.
  Slot(const char* name, const char* symbol, Factory linked) : name_(name), symbol_(symbol), linked_(linked) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The interface, or nullptr with the reason in `error`. A failure is remembered: the file is not
  // looked for again in this process.
  const Interface* get(std::string& error) {
    std::call_once(once_, [this] {
      Factory factory = linked_;
      if (!factory) factory = reinterpret_cast<Factory>(load_symbol(name_, symbol_, error_));
      if (factory) interface_ = factory();
      if (!interface_ && error_.empty()) error_ = "the plug-in offers no interface";
    });
    if (!interface_) error = error_;
    return interface_;
  }

 private:
  const char* const name_;
  const char* const symbol_;
  const Factory linked_;
  std::once_flag once_;
  const Interface* interface_ = nullptr;  // written once under once_
  std::string error_;                     // written once under once_
};

}  // namespace common::plugin
