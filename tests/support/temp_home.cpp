/*
 * Provides test fixtures: a fresh temporary directory that is deleted with its contents, an
 * environment override that is undone at scope exit, and whole-file text helpers. TempHomeTest
 * constructs its directory before both overrides, following member order, so HOME names a
 * directory that already exists.
 */
#include "tests/support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace testsupport {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  std::vector<char> buffer(templ.begin(), templ.end());
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable NUL-terminated buffer.
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(buffer.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempHomeTest::TempHomeTest()
    : home_env_("HOME", home_.path().string()), session_bus_env_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {}

void write_text(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
