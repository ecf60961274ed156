/*
 * Turns the command line into a headless run's settings. parse_args finds the first --headless or
 * --daemon, reads the options after it, and records where each API key value sits.
 * parse_headless_args copies argv, parses the copy and masks those keys in argv itself. It then
 * returns the settings, prints help and exits, or returns nothing.
 */
#include "headless/options.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kestrin/build_settings.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::headless {

std::string default_dashboard_url() {
    return std::string(build::kDefaultDashboardUrl);
}

ParsedArgs parse_args(std::span<const std::string> args) {
    ParsedArgs out;
    std::size_t i = 0;
    while (i < args.size() && args[i] != "--headless" && args[i] != "--daemon") ++i;
    if (i == args.size()) return out;

    auto logger = log::get(log::target::kHeadless);
    logger->info("Running in headless mode");
    out.kind = ParsedArgs::Kind::Run;
    HeadlessConfig& c = out.config;

    for (++i; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool takes_value = a == "-d" || a == "--dashboard-url" || a == "-n" || a == "--agent-name" ||
                                 a == "-k" || a == "--api-key" || a == "--data-dir";
        if (takes_value) {
            if (i + 1 >= args.size()) break;  // a value option without its value has no effect
            const std::string& v = args[++i];
            if (a == "-d" || a == "--dashboard-url") {
                c.dashboard_url = v;
            } else if (a == "-n" || a == "--agent-name") {
                c.agent_name = v;
            } else if (a == "-k" || a == "--api-key") {
                c.api_key = v;
                // The recorded index is that of the value, since i was already advanced to it:
                // with `prog --headless -k K` it is 3.
                out.key_args.push_back(i);
            } else {
                c.data_dir = std::filesystem::path(v);
            }
        } else if (a == "--no-register") {
            c.auto_register = false;
        } else if (a == "-h" || a == "--help") {
            // Help returns at once, so options after it are not read.
            out.kind = ParsedArgs::Kind::Help;
            return out;
        } else if (a.empty()) {
            // Empty arguments and ones not starting with '-' are passed over; only unknown dashed
            // flags get a warning.
            continue;
        } else if (a.front() == '-') {
            logger->warn("Unknown flag: {}", a);
        }
    }
    return out;
}

namespace {

// The key's bytes in the argument memory, which the system shows to every local user as the
// process's command line, become a mask of the same length; the copy read stays in the config.
void mask_keys(char** argv, const std::vector<std::size_t>& places) {
    for (const std::size_t i : places) {
        // Each byte up to the terminator becomes '*', so the argument keeps its length.
        for (char* p = argv[i]; *p != '\0'; ++p) *p = '*';
    }
}

}  // namespace

std::optional<HeadlessConfig> parse_headless_args(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    auto parsed = parse_args(args);
    // Masking comes before the help branch exits, so the keys are covered in that case too.
    mask_keys(argv, parsed.key_args);
    switch (parsed.kind) {
        case ParsedArgs::Kind::NotHeadless:
            return std::nullopt;
        case ParsedArgs::Kind::Help:
            print_headless_usage();
            std::exit(0);
        case ParsedArgs::Kind::Run:
            break;
    }
    // The settings are moved out, since parsed is not used afterwards.
    return std::move(parsed.config);
}

std::string headless_usage() {
    std::string u;
    u += "Kestrin Agent - Headless Mode\n";
    u += "\n";
    u += "USAGE:\n";
    u += "    kestrin-agent --headless [OPTIONS]\n";
    u += "    kestrin-agent --daemon [OPTIONS]\n";
    u += "\n";
    u += "OPTIONS:\n";
    // The default shown comes from a freshly built HeadlessConfig, so it is the build's dashboard
    // URL.
    u += "    -d, --dashboard-url <URL>   Dashboard URL [default: " + HeadlessConfig{}.dashboard_url + "]\n";
    u += "    -n, --agent-name <NAME>     Agent name [default: hostname]\n";
    u += "        --data-dir <PATH>       Data directory for database\n";
    u += "        --no-register           Skip automatic dashboard registration\n";
    u += "    -h, --help                  Print this help\n";
    u += "\n";
    u += "ENVIRONMENT VARIABLES:\n";
    u += "    KESTRIN_DASHBOARD_URL           Dashboard URL\n";
    u += "    KESTRIN_AGENT_NAME              Agent name\n";
    u += "    KESTRIN_DATA_DIR                Data directory\n";
    return u;
}

void print_headless_usage() {
    const std::string u = headless_usage();
    // A closed or full standard output must not crash the agent; the text is then lost.
    std::fwrite(u.data(), 1, u.size(), stdout);
    std::fflush(stdout);
}

}  // namespace kestrin::headless
