#pragma once
// The console program's way to the headless agent: the command line (or the defaults when it
// does not ask for headless mode), then the environment overrides, then run_headless.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "headless/options.hpp"
#include "headless/run.hpp"

namespace kestrin::headless {

// The defaults of the option parser.
[[nodiscard]] HeadlessConfig default_headless_config();

// Reads an environment variable; absent when unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// KESTRIN_DASHBOARD_URL, KESTRIN_AGENT_NAME and KESTRIN_DATA_DIR, in this order, replace
// their fields when set to valid UTF-8 (an empty value included); others are ignored.
void apply_env_overrides(HeadlessConfig& config, const EnvReader& env = {});

// parse_headless_args (which may print the usage text and exit with 0), else the defaults;
// then the overrides; then the run.
[[nodiscard]] std::expected<void, std::string> run_headless_standalone(int argc, char** argv,
                                                                       RunOptions options = {});

// The end of a program that runs the headless agent: `run` on this thread, then the exit code
// for main to return: 1 after "Headless mode error: {}" on standard error, else 0. Every thread
// of the run has been joined by then, so main returns and the destructors run.
[[nodiscard]] int run_as_program(const std::function<std::expected<void, std::string>()>& run);

}  // namespace kestrin::headless
