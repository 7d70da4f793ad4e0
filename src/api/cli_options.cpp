/*
 * Parses the chat command line with CLI11, binding each option straight into a field of Options.
 * Optional fields stay empty when an option is not given, so callers can tell "not given" apart
 * from a default value, and flags stay false.
 */
#include "src/api/cli_options.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

namespace corvane::cli {

int parse_options(int argc, char** argv, Options& options) {
  CLI::App app{"Minimal AI coding agent. Works with any OpenAI-compatible LLM.", "corvane"};
  app.add_option("-m,--model", options.model, "Model name (default: $KESTREL_MODEL or deepseek-v4.1-flash)");
  app.add_option("--base-url", options.base_url, "API base URL (default: $OPENAI_BASE_URL)");
  app.add_option("--api-key", options.api_key, "API key (default: $OPENAI_API_KEY)");
  app.add_option("-p,--prompt", options.prompt, "One-shot prompt (non-interactive mode)");
  app.add_option("-r,--resume", options.resume, "Resume a saved session")->type_name("ID");
  app.add_flag("--skill-doctor", options.skill_doctor, "Repair interrupted SkillManage transactions and exit");
  app.add_flag("--dry-run", options.dry_run, "With --skill-doctor: print the repairs it would make, change nothing");
  app.add_flag("-v,--version", options.version, "Show the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    // Any other parse error prints the help and then the error message to standard error, with
    // usage status 2.
    std::cerr << app.help() << "corvane: error: " << e.what() << "\n";
    return 2;
  }
  // -1 tells the caller that parsing finished and it should go on with the filled options.
  return -1;
}

}  // namespace corvane::cli
