/*
 * Runs the dockhand command line. parse_options reads the leading flags into Options, and RunCli
 * then settles help, debug, a forced configuration update and a missing command. RunCli next makes
 * sure the configuration file exists and loads it. A Commands object built from that configuration
 * goes to dispatch, which maps the first word and its argument onto one command method. Each
 * command prints its own messages and returns the exit code; RunCli itself returns 0 on help, 2 on
 * bad flags and 1 on a failed step.
 */
#include "dockhand/cli.hpp"

#include <filesystem>
#include <istream>
#include <optional>

#include "common/env.hpp"
#include "dockhand/installer.hpp"
#include "dockhand/launcher.hpp"

namespace dockhand {

namespace {

// Parsed options and the words after them.
struct Options {
  std::string config = "config.yaml";
  bool debug = false;
  bool force_config = false;
  bool help = false;
  std::vector<std::string> words;
};

// What the option parser decided.
enum class ParseOutcome { Ok, Help, Bad };

// Only the listed spellings are accepted; anything else, the empty string included, is not a
// boolean.
std::optional<bool> parse_bool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Options come first: parsing stops at the first word that is not one, or after "--".
ParseOutcome parse_options(const std::vector<std::string>& args, Options& options, std::string& complaint) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-", or any word that does not start with a dash, ends the options and begins the
    // words.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) {
        ++i;
        break;
      }
      name.remove_prefix(1);
    }
    // After one or two dashes the name may not be empty or start with another dash or "=", so
    // "---x" and "-=1" are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      complaint = fmt::format("bad flag syntax: {}", arg);
      return ParseOutcome::Bad;
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* flag = name == "debug"          ? &options.debug
                 : name == "force-config" ? &options.force_config
                 : name == "help"         ? &options.help
                                          : nullptr;
    if (flag) {
      // A boolean flag takes its value only from "=", never from the next word. "-debug=false"
      // sets it to false, while "-debug false" leaves "false" as the first word.
      auto parsed = value ? parse_bool(*value) : std::optional<bool>(true);
      if (!parsed) {
        complaint = fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name);
        return ParseOutcome::Bad;
      }
      *flag = *parsed;
    } else if (name == "config") {
      // -config takes its value from "=value" or from the next argument, so "-config a.yaml start
      // web" gives config a.yaml and the words start and web.
      if (value) {
        options.config = std::string(*value);
      } else if (i + 1 < args.size()) {
        options.config = args[++i];
      } else {
        complaint = fmt::format("flag needs an argument: -{}", name);
        return ParseOutcome::Bad;
      }
    } else if (name == "h") {
      return ParseOutcome::Help;
    } else {
      complaint = fmt::format("flag provided but not defined: -{}", name);
      return ParseOutcome::Bad;
    }
  }
  // i sits on the first word, or just past "--", so everything from there on is taken as words
  // without parsing.
  options.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::Ok;
}

void showHelp(const std::string& self) {
  PrintOut(
      fmt::format("Dockhand - 程序管理器\n"
                  "静默启动和管理程序，支持 Windows、Linux、macOS 三端\n\n"
                  "用法:\n"
                  "  {} <命令> [参数] [选项]\n\n"
                  "命令:\n"
                  "  list                      列出所有程序及其状态\n"
                  "  status <程序名>           查看指定程序的状态\n"
                  "  install <程序名|all>      初始化安装指定程序或所有程序\n"
                  "  install-force <程序名|all> 强制初始化安装(覆盖已存在目录)\n"
                  "  start <程序名|all>        启动指定程序或所有程序\n"
                  "  stop <程序名|all>         停止指定程序或所有程序\n"
                  "  check                     检查所有服务是否正确安装（JSON输出）\n\n"
                  "选项:\n"
                  "  -config <文件>           指定配置文件路径 (默认: config.yaml)\n"
                  "  -debug                   启用调试模式(显示详细执行信息)\n"
                  "  -force-config            强制从配置服务器更新配置文件\n"
                  "  -help                    显示此帮助信息\n\n",
                  self));
}

std::string status_text(const Result<std::string>& status) {
  return status.ok() ? status.value : fmt::format("错误: {}", *status.error);
}

// One run's objects: the loaded configuration and the tracker chain over one process cache.
class Commands {
 public:
  // tracker_ and launcher_ are built from cache_ and tracker_, which the member declaration order
  // constructs first. Reordering the fields would hand them members that are not yet built.
  Commands(Config config, const CliSettings& settings)
      : config_(std::move(config)),
        cache_(std::chrono::seconds(2)),
        tracker_(cache_, settings.timing),
        launcher_(tracker_),
        timing_(settings.timing) {}

  int list() {
    PrintOut("程序列表:\n" + std::string(40, '-') + "\n");
    for (const auto& program : config_.programs) {
      auto status = launcher_.GetStatus(program);
      PrintOut(fmt::format("名称: {}\n描述: {}\n状态: {}\n端口: {}\n{}\n", program.name, program.description,
                           status_text(status), program.track_value, std::string(40, '-')));
    }
    return 0;
  }

  int status(const Program& program) {
    auto status = launcher_.GetStatus(program);
    if (!status.ok()) return fail(*status.error);
    // Without a platform-specific view, the program's own workdir, command, arguments and dist
    // path are shown instead.
    PlatformConfig view = PlatformView(program).value_or(
        PlatformConfig{program.workdir, program.command, program.args, program.dist_path, {}, {}});
    PrintOut(fmt::format("程序: {}\n描述: {}\n状态: {}\n工作目录: {}\n命令: {} [{}]\n分发路径: {}\n追踪方式: {} ({})\n",
                         program.name, program.description, status.value, view.workdir, view.command,
                         fmt::join(view.args, " "), view.dist_path, program.track_method, program.track_value));
    return 0;
  }

  int start(const Program& program) {
    PrintOut(fmt::format("正在启动程序: {}\n", program.name));
    auto status = launcher_.GetStatus(program);
    if (!status.ok()) return fail(*status.error);
    // A status equal to this exact text counts as already running, so the launch is skipped with
    // exit code 0.
    if (status.value == "运行中") {
      PrintOut(fmt::format("→ 程序 '{}' 已在运行，无需启动\n", program.name));
      return 0;
    }
    // A returned value is the launch error; an empty result is treated as success.
    if (auto failed = launcher_.LaunchAndWaitForReady(program, timing_.ready_timeout)) {
      PrintErr(fmt::format("✗ 程序 '{}' 启动失败: {}\n", program.name, *failed));
      return 1;
    }
    PrintOut(fmt::format("✓ 程序 '{}' 启动成功\n", program.name));
    return 0;
  }

  int start_all() {
    PrintOut("正在启动所有程序...\n" + std::string(40, '-') + "\n");
    launcher_.LaunchAll(config_.programs);
    PrintOut(std::string(40, '-') + "\n所有程序启动操作已完成\n");
    return 0;
  }

  int stop(const Program& program) {
    PrintOut(fmt::format("正在停止程序: {}\n", program.name));
    auto stopped = launcher_.StopIfRunning(program);
    if (!stopped.ok()) return fail(*stopped.error);
    if (stopped.value) {
      PrintOut(fmt::format("✓ 程序 '{}' 停止成功\n", program.name));
    } else {
      PrintOut(fmt::format("→ 程序 '{}' 未在运行，无需停止\n", program.name));
    }
    return 0;
  }

  int stop_all() {
    PrintOut("正在停止所有程序...\n" + std::string(40, '-') + "\n");
    launcher_.StopAll(config_.programs);
    PrintOut(std::string(40, '-') + "\n所有程序停止操作已完成\n");
    return 0;
  }

  int install(const Program& program, bool force) {
    // Skipped programs, and programs with no configuration or no dist path for this platform,
    // return 0 without installing.
    if (program.skip) {
      PrintOut(fmt::format("→ 程序 '{}' 已标记为跳过初始化\n", program.name));
      return 0;
    }
    auto view = PlatformView(program);
    if (!view || view->GetDistPath().empty()) {
      PrintOut(fmt::format("→ 程序 '{}' 当前平台无可用配置，跳过安装\n", program.name));
      return 0;
    }
    PrintOut(fmt::format("正在安装程序: {}\n系统: {}, 架构: {}\n", program.name, CurrentOS(), CurrentArch()));
    if (force) PrintOut("⚠️  强制模式: 将覆盖已存在的目录\n");
    PrintOut(std::string(60, '=') + "\n");
    Installer installer;
    installer.showProgress = true;
    if (auto failed = InstallProgram(installer, program, force)) {
      PrintOut(fmt::format("❌ {} 安装失败: {}\n", program.name, *failed));
      return 1;
    }
    PrintOut(fmt::format("✅ {} 安装成功\n", program.name));
    return 0;
  }

  int install_all(bool force) {
    Installer installer;
    installer.showProgress = true;
    auto outcomes = InstallAll(installer, config_.programs, force);
    bool any_failed = false;
    // Each outcome that holds a value is a failure. All failures are listed after the run, and the
    // exit code becomes 1.
    for (const auto& [name, outcome] : outcomes) any_failed |= outcome.has_value();
    if (!any_failed) return 0;
    PrintOut("\n❌ 以下程序安装失败:\n");
    for (const auto& [name, outcome] : outcomes) {
      if (outcome) PrintOut(fmt::format("  • {}: {}\n", name, *outcome));
    }
    return 1;
  }

  int check() {
    std::string json;
    try {
      // Any std::exception thrown while collecting or serialising the check results is reported
      // and gives exit code 1.
      json = CheckResponseJson(CheckInstallations(config_.programs));
    } catch (const std::exception& e) {
      PrintErr(fmt::format("错误: 序列化结果失败: {}\n", e.what()));
      return 1;
    }
    PrintOut(json + "\n");
    return 0;
  }

  const Program* find(const std::string& name) {
    const Program* program = FindProgram(config_, name);
    // A null return means the name was not found and the message is already printed, so callers
    // only return 1.
    if (!program) PrintErr(fmt::format("错误: 找不到程序 '{}'\n", name));
    return program;
  }

 private:
  static int fail(const Error& error) {
    PrintErr(fmt::format("错误: {}\n", error));
    return 1;
  }

  Config config_;
  ProcessCache cache_;
  Tracker tracker_;
  Launcher launcher_;
  Timing timing_;
};

int missing_argument(const std::string& command) {
  if (command == "install") {
    PrintErr(
        "错误: install 命令需要指定程序名或 all\n用法: install <程序名>|all\n"
        "      install-force <程序名>|all  (强制覆盖已存在的目录)\n");
  } else if (command == "install-force") {
    PrintErr("错误: install-force 命令需要指定程序名或 all\n用法: install-force <程序名>|all\n");
  } else if (command == "status") {
    PrintErr("错误: status 命令需要指定程序名\n");
  } else {
    PrintErr(fmt::format("错误: {} 命令需要指定程序名或 all\n", command));
  }
  return 1;
}

int dispatch(Commands& commands, const std::vector<std::string>& words, const std::string& self) {
  // words is never empty here, because RunCli handles the empty case before dispatching.
  const std::string& command = words.front();
  const bool has_arg = words.size() > 1;
  const std::string arg = has_arg ? words[1] : std::string();
  // list and check ignore any extra words.
  if (command == "list") return commands.list();
  if (command == "check") return commands.check();
  bool known = command == "status" || command == "start" || command == "stop" || command == "install" ||
               command == "install-force";
  // An unknown command is reported before any missing argument is looked at.
  if (!known) {
    PrintErr(fmt::format("错误: 未知命令 '{}'\n使用 '{} -help' 查看可用命令\n", command, self));
    return 1;
  }
  if (!has_arg) return missing_argument(command);
  bool force = command == "install-force";
  // "all" selects every program for start, stop, install and install-force; for status it is
  // looked up as a program name.
  if (arg == "all" && command != "status") {
    if (command == "start") return commands.start_all();
    if (command == "stop") return commands.stop_all();
    return commands.install_all(force);
  }
  const Program* program = commands.find(arg);
  if (!program) return 1;
  if (command == "status") return commands.status(*program);
  if (command == "start") return commands.start(*program);
  if (command == "stop") return commands.stop(*program);
  return commands.install(*program, force);
}

std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback) {
  auto text = common::get_env_nonempty(name);
  if (!text) return fallback;
  auto value = ParsePort(*text);  // a plain decimal number
  // A value that does not parse, or that is negative, falls back to the default.
  return value && *value >= 0 ? std::chrono::milliseconds(*value) : fallback;
}

}  // namespace

CliSettings DefaultCliSettings() {
  CliSettings settings;
  // Each environment variable, when set and non-empty, overrides the default already in settings
  // for that timing.
  settings.timing.ready_timeout = env_millis("DOCKHAND_READY_TIMEOUT_MS", settings.timing.ready_timeout);
  settings.timing.stop_grace = env_millis("DOCKHAND_STOP_GRACE_MS", settings.timing.stop_grace);
  settings.fetch = DefaultFetchOptions();
  return settings;
}

int RunCli(const std::string& program_path, const std::vector<std::string>& args, const CliSettings& settings,
           std::istream& in) {
  std::string self = std::filesystem::path(program_path).filename().string();
  Options options;
  std::string complaint;
  switch (parse_options(args, options, complaint)) {
    case ParseOutcome::Help:
      showHelp(self);
      return 0;
    case ParseOutcome::Bad:
      PrintErr(complaint + "\n");
      showHelp(self);
      return 2;
    case ParseOutcome::Ok:
      break;
  }
  // -help is honoured only after the whole argument list has parsed cleanly.
  if (options.help) {
    showHelp(self);
    return 0;
  }
  if (options.debug) SetDebugMode(true);
  // A forced configuration update is the whole run: no command is executed after it, even when
  // words follow.
  if (options.force_config) {
    if (auto failed = ForceUpdateConfig(options.config, settings.fetch, in)) {
      PrintErr(fmt::format("错误: {}\n", *failed));
      return 1;
    }
    return 0;
  }
  if (options.words.empty()) {
    PrintOut(fmt::format("Version: {} (Build: {})\n\n", settings.version, settings.build));
    showHelp(self);
    return 0;
  }
  // EnsureConfigExists runs with settings.fetch before the file is loaded; a failure of either
  // step exits with 1.
  if (auto failed = EnsureConfigExists(options.config, settings.fetch)) {
    PrintErr(fmt::format("错误: {}\n", *failed));
    return 1;
  }
  auto config = LoadConfig(options.config);
  if (!config.ok()) {
    PrintErr(fmt::format("错误: {}\n", *config.error));
    return 1;
  }
  Commands commands(std::move(config.value), settings);
  return dispatch(commands, options.words, self);
}

}  // namespace dockhand
