/*
 * Declares FileStep, the base that gives every file step the shared failure answer and the daily
 * directory, session directory and time zone settings, plus one subclass per operation that only
 * overrides execute(). Each subclass constructor hands its own class name to the base. ReadStep
 * and ReadImageStep also read settings of their own while they are built, so their execute() only
 * combines those with per-run values. register_builtin_file_steps maps the step names used in
 * configuration to these classes, and a step can build another by such a name, as the daily write
 * builds the write step.
 */
#pragma once
// The workspace file operations, each a step that the file jobs (the memory agent's tools) run:
// read, read image, stat, list, write, edit, move, delete, the front matter steps and the daily
// note steps. Failures are unsuccessful responses whose answer begins "Error: "; nothing a caller
// passes makes them raise.
#include <filesystem>
#include <string>

#include "mnemo/core/base_step.hpp"

namespace mnemo {

// A forward declaration is enough because the registry is only taken by reference here.
class ComponentRegistry;

// A step of this family: the workspace, the path rule and the usual failure answer.
class FileStep : public BaseStep {
 public:
  using BaseStep::BaseStep;

 protected:
  // Unsuccessful "Error: {message}" with `metadata` merged into the response's.
  void fail_with(const std::string& message, const nlohmann::json& metadata);
  // The "daily_dir" setting with leading and trailing slashes stripped, e.g. "/daily/" becomes
  // "daily", so callers can join it with "/".
  std::string daily_dir() const;
  // The "session_dir" setting, stripped of slashes in the same way as daily_dir.
  std::string session_dir() const;
  // Today's ISO date in the configured "timezone"; a setting that is not text passes an empty zone
  // to today_iso.
  std::string today() const;
};

class ReadStep : public FileStep {
 public:
  // Reads "with_neighbors" (default false) and "max_neighbors_per_direction" (default 10) from the
  // step's configuration.
  ReadStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  // Appends the link-graph neighbours of the file to the answer; failures are logged and the
  // answer is left as it was.
  void append_neighbours(std::string& answer, const std::filesystem::path& path);

  // Whether markdown reads get their neighbours appended; non-markdown reads never do.
  bool with_neighbors_;
  // The per-direction limit handed to expand_links.
  long long max_neighbors_per_direction_;
};

class ReadImageStep : public FileStep {
 public:
  // Takes "max_bytes" from the configuration, or DEFAULT_MAX_IMAGE_BYTES when it is absent.
  ReadImageStep(const ComponentConfig& config, ApplicationContext* app_context);

 protected:
  void execute() override;

 private:
  // The configured default only; a run's own "max_bytes" overrides it, and the value is checked
  // when the step runs, not when it is built.
  JsonValue max_bytes_;
};

class StatStep : public FileStep {
 public:
  StatStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "StatStep") {}

 protected:
  void execute() override;
};

class ListStep : public FileStep {
 public:
  ListStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "ListStep") {}

 protected:
  void execute() override;
};

class WriteStep : public FileStep {
 public:
  WriteStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "WriteStep") {}

 protected:
  void execute() override;
};

class EditStep : public FileStep {
 public:
  EditStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "EditStep") {}

 protected:
  void execute() override;
};

class MoveStep : public FileStep {
 public:
  MoveStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "MoveStep") {}

 protected:
  void execute() override;
};

class DeleteStep : public FileStep {
 public:
  DeleteStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "DeleteStep") {}

 protected:
  void execute() override;
};

class FrontmatterReadStep : public FileStep {
 public:
  FrontmatterReadStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "FrontmatterReadStep") {}

 protected:
  void execute() override;
};

class FrontmatterUpdateStep : public FileStep {
 public:
  FrontmatterUpdateStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "FrontmatterUpdateStep") {}

 protected:
  void execute() override;
};

class FrontmatterDeleteStep : public FileStep {
 public:
  FrontmatterDeleteStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "FrontmatterDeleteStep") {}

 protected:
  void execute() override;
};

class DailyWriteStep : public FileStep {
 public:
  DailyWriteStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "DailyWriteStep") {}

 protected:
  void execute() override;
};

class DailyListStep : public FileStep {
 public:
  DailyListStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "DailyListStep") {}

 protected:
  void execute() override;
};

class DailyReindexStep : public FileStep {
 public:
  DailyReindexStep(const ComponentConfig& config, ApplicationContext* app_context)
      : FileStep(config, app_context, "DailyReindexStep") {}

 protected:
  void execute() override;
};

// Binds each step name the file jobs use to its class; daily_write_step looks up "write_step" by
// this name.
void register_builtin_file_steps(ComponentRegistry& registry);

}  // namespace mnemo
