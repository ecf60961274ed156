/*
 * Starts the console program's headless agent: the command line (or the defaults), then the
 * environment overrides, then run_headless. run_as_program turns the run's outcome, including an
 * exception it throws, into the exit code that main returns.
 */
#include "headless/standalone.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrin::headless {
namespace {

// The value when it is valid UTF-8.
std::optional<std::string> text_of(const EnvReader& env, std::string_view name) {
    auto value = env(name);
    // A lossy conversion gives back the same bytes only when none had to be replaced, so a value
    // that is not valid UTF-8 counts as unset and leaves its field as it was.
    if (!value || platform::to_utf8_lossy(*value) != *value) return std::nullopt;
    return value;
}

}  // namespace

HeadlessConfig default_headless_config() {
    return HeadlessConfig{};
}

void apply_env_overrides(HeadlessConfig& config, const EnvReader& env) {
    // An empty reader falls back to the process environment through platform::env_var.
    const EnvReader& read = env ? env : EnvReader(platform::env_var);
    if (auto url = text_of(read, "KESTRIN_DASHBOARD_URL")) config.dashboard_url = std::move(*url);
    if (auto name = text_of(read, "KESTRIN_AGENT_NAME")) config.agent_name = std::move(*name);
    if (auto dir = text_of(read, "KESTRIN_DATA_DIR"))
        config.data_dir = std::filesystem::path(std::move(*dir));
}

std::expected<void, std::string> run_headless_standalone(int argc, char** argv, RunOptions options) {
    HeadlessConfig config = parse_headless_args(argc, argv).value_or(default_headless_config());
    apply_env_overrides(config);
    return run_headless(std::move(config), std::move(options));
}

int run_as_program(const std::function<std::expected<void, std::string>()>& run) {
    std::expected<void, std::string> result;
    try {
        result = run();
    } catch (const std::exception& e) {
        // An exception from the run is reported like a returned error: same line, exit code 1.
        result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
        // In the journal the line is an error, as the log's ERROR lines are.
        const char* priority = log::is_journal_stream(STDERR_FILENO) ? "<3>" : "";
        std::fprintf(stderr, "%sHeadless mode error: %s\n", priority, result.error().c_str());
    }
    // Flushes every output stream, so the error line is written out before main returns.
    std::fflush(nullptr);
    return result ? 0 : 1;
}

}  // namespace kestrin::headless
