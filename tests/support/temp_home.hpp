#pragma once
// Test fixtures: a private temporary directory, and a temporary HOME so tests never touch the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

// A fresh directory under the system temp dir, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Base fixture: HOME points at a temporary directory for each test, and no session bus is named,
// so nothing a test stores reaches the developer's own keyring.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest();
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv session_bus_env_;
};

// Writes `content` to `path`, creating parent directories.
void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);

}  // namespace testsupport
