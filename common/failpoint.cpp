#include "common/failpoint.hpp"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace common {
namespace {

using Hook = std::function<void(std::string_view)>;

// Guards the hook; owned by this file. Points are rare (a few per transaction), so a mutex is cheap enough.
std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Hook>& hook_slot() {
  static std::shared_ptr<const Hook> slot;
  return slot;
}

#ifdef CORVANE_DEVELOPMENT_RUN
// Read once: nobody may setenv after threads start, so the first read is the only one that matters.
const std::string& configured_point() {
  static const std::string value = [] {
    const char* raw = std::getenv("CORVANE_FAILPOINT");
    return raw ? std::string(raw) : std::string();
  }();
  return value;
}
#endif

}  // namespace

void failpoint(std::string_view name) {
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook && *hook) (*hook)(name);
#ifdef CORVANE_DEVELOPMENT_RUN
  const std::string& configured = configured_point();
  if (!configured.empty() && configured == name) std::raise(SIGKILL);
#endif
}

void set_failpoint_hook(std::function<void(std::string_view)> hook) {
  auto next = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(next);
}

}  // namespace common
