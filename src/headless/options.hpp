#pragma once
// The headless agent's settings and the reading of the command line into them.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::headless {

// The built-in dashboard URL (a build setting), used when none is given.
[[nodiscard]] std::string default_dashboard_url();

struct HeadlessConfig {
    std::string dashboard_url = default_dashboard_url();
    std::optional<std::string> api_key;  // the customer key, sent when registering
    std::optional<std::string> agent_name;
    std::optional<std::filesystem::path> data_dir;
    bool auto_register = true;
};

// What the command line asks for: nothing (no --headless/--daemon), the help
// text, or a headless run with these settings.
struct ParsedArgs {
    enum class Kind { NotHeadless, Help, Run } kind = Kind::NotHeadless;
    HeadlessConfig config;
    // The places in the arguments of every customer key read (-k, --api-key).
    std::vector<std::size_t> key_args;
};

// Reads the arguments (the program path first). Logs as the agent does, never exits.
[[nodiscard]] ParsedArgs parse_args(std::span<const std::string> args);

// The process-level form: nothing when headless mode was not asked for; prints the
// usage text and exits with 0 for -h/--help. Once read, every customer key is overwritten in
// the program's own argument memory (`ps` and /proc/<pid>/cmdline show `-k ********`).
[[nodiscard]] std::optional<HeadlessConfig> parse_headless_args(int argc, char** argv);

[[nodiscard]] std::string headless_usage();
void print_headless_usage();

}  // namespace kestrin::headless
