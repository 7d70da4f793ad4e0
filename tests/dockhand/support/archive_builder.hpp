#pragma once
// Builds .tar.gz and .zip archives with arbitrary entry names (hostile ones included) for the tests.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace docktest {

// One entry to write; `link_target` makes it a symbolic link, `directory` a directory.
struct FixtureEntry {
  FixtureEntry(std::string path_, std::string content_ = "", unsigned mode_ = 0644, bool directory_ = false,
               std::string link_target_ = "")
      : path(std::move(path_)),
        content(std::move(content_)),
        mode(mode_),
        directory(directory_),
        link_target(std::move(link_target_)) {}
  std::string path;
  std::string content;
  unsigned mode = 0644;
  bool directory = false;
  std::string link_target;
};

enum class FixtureKind { TarGz, Zip };

// The archive's bytes.
std::string build_archive(FixtureKind kind, const std::vector<FixtureEntry>& entries);

}  // namespace docktest
