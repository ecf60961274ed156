/*
 * Reads and writes a job's hook commands as JSON, and runs those commands as child processes.
 * parse_job_hooks rejects over-deep text, then parses with a callback that notes any repeated hook
 * key in the top-level object. It then hands the value to hooks_from, which job_hooks_from_json
 * also uses for values that are already parsed. to_json writes the form hooks_from reads. The
 * three run_*_hook functions go through run_job_hook, which builds the five-variable environment,
 * calls run_hook and turns its result and the stop token into a HookFailure.
 */
#include "core/hooks.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "platform/json_depth.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace kestrin::core {

namespace {

// The order is relied on: indexes 0, 1 and 2 stand for pre_transfer, post_transfer and on_failure
// in hooks_from and to_json.
constexpr std::array<std::string_view, 3> kHookKeys{"pre_transfer", "post_transfer", "on_failure"};

bool is_hook_key(std::string_view key) {
    for (auto k : kHookKeys) {
        if (k == key) return true;
    }
    return false;
}

// A template so that one reader serves both json and ordered_json. A missing key or null gives an
// empty optional, and an empty string stays a present hook. Any other type is an error, e.g. 5
// under pre_transfer gives "invalid type for `pre_transfer`: expected a string or null".
template <typename Json>
std::expected<std::optional<std::string>, std::string> read_hook_field(const Json& object,
                                                                       std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) {
        return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string or null");
    }
    return std::optional<std::string>{it->template get<std::string>()};
}

// Only the three hook keys are looked up, so other keys are ignored. The keys are read in
// kHookKeys order, so the first bad one in that order names the error.
template <typename Json>
std::expected<JobHooks, std::string> hooks_from(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
    JobHooks hooks;
    auto pre = read_hook_field(value, kHookKeys[0]);
    if (!pre) return std::unexpected(pre.error());
    auto post = read_hook_field(value, kHookKeys[1]);
    if (!post) return std::unexpected(post.error());
    auto fail = read_hook_field(value, kHookKeys[2]);
    if (!fail) return std::unexpected(fail.error());
    hooks.pre_transfer = std::move(*pre);
    hooks.post_transfer = std::move(*post);
    hooks.on_failure = std::move(*fail);
    return hooks;
}

}  // namespace

std::expected<JobHooks, std::string> parse_job_hooks(std::string_view json_text) {
    // A depth error is returned as is, before the parser sees the text.
    if (auto too_deep = platform::json_depth_error(json_text)) return std::unexpected(*too_deep);
    // The parser keeps the last of repeated keys, so repeats of the three hook
    // keys in the top-level object are caught while parsing.
    std::vector<std::set<std::string>> seen;  // one entry per open object
    std::optional<std::string> duplicate;
    // Always returns true, so nothing is dropped from the parsed value; it only records the first
    // repeat. For {"pre_transfer":"a","pre_transfer":"b"} the second insert fails, duplicate
    // becomes "pre_transfer" and the parse still finishes. Repeats of other keys, or in nested
    // objects, are not reported.
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
                seen.emplace_back();
                break;
            case Event::object_end:
                // The guard keeps an unbalanced event from popping an empty stack.
                if (!seen.empty()) seen.pop_back();
                break;
            case Event::key:
                // depth 1 is a key of the outermost object.
                if (depth == 1 && !seen.empty() && parsed.is_string()) {
                    auto key = parsed.get<std::string>();
                    // Only the first repeated hook key is kept for the message.
                    if (is_hook_key(key) && !seen.back().insert(key).second && !duplicate) duplicate = key;
                }
                break;
            default:
                break;
        }
        return true;
    };
    nlohmann::json value;
    try {
        // A syntax error surfaces as a library exception, and its what() text becomes the error.
        // This comes before, and takes precedence over, the duplicate check.
        value = nlohmann::json::parse(json_text.begin(), json_text.end(), callback);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // A repeat makes the value unreadable even when every value is a valid string, and it is
    // reported before any type error hooks_from would find.
    if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
    return hooks_from(value);
}

std::expected<JobHooks, std::string> job_hooks_from_json(const nlohmann::json& value) {
    return hooks_from(value);
}

std::expected<JobHooks, std::string> job_hooks_from_json(const nlohmann::ordered_json& value) {
    return hooks_from(value);
}

// Every key is written, absent ones as null, so reading the result back with parse_job_hooks gives
// equal JobHooks.
nlohmann::ordered_json to_json(const JobHooks& hooks) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto put = [&](std::string_view key, const std::optional<std::string>& v) {
        if (v) {
            out[std::string(key)] = *v;
        } else {
            out[std::string(key)] = nullptr;
        }
    };
    put(kHookKeys[0], hooks.pre_transfer);
    put(kHookKeys[1], hooks.post_transfer);
    put(kHookKeys[2], hooks.on_failure);
    return out;
}

std::string to_json_text(const JobHooks& hooks) {
    // dump() without an indent gives the compact single-line text.
    return to_json(hooks).dump();
}

HookEnv build_hook_env(const platform::Uuid& transfer_id, std::string_view source,
                       std::string_view destination, std::string_view status,
                       std::uint64_t bytes_transferred) {
    // The byte count is decimal text, e.g. 1048576 becomes "1048576".
    return HookEnv{
        {"KESTRIN_TRANSFER_ID", transfer_id.to_string()},
        {"KESTRIN_SOURCE_PATH", std::string(source)},
        {"KESTRIN_DEST_PATH", std::string(destination)},
        {"KESTRIN_STATUS", std::string(status)},
        {"KESTRIN_BYTES_TRANSFERRED", std::to_string(bytes_transferred)},
    };
}

std::expected<HookOutput, std::string> run_hook(std::string_view command_line, const HookEnv& env,
                                                std::stop_token stop) {
    platform::ProcessCommand command;
    // Only these three characters send a command line to the shell.
    if (command_line.find_first_of(" |>") != std::string_view::npos) {
        command.program = "sh";
        command.args = {"-c", std::string(command_line)};
    } else {
        command.program = std::string(command_line);
    }
    // The map's pairs are copied into the command's environment list.
    command.env.assign(env.begin(), env.end());
    auto out = platform::run_process(command, std::move(stop));
    if (!out) return std::unexpected(out.error());
    // Both streams are decoded lossily, so invalid bytes never fail the call. The exit code is
    // narrowed to int32.
    return HookOutput{platform::to_utf8_lossy(out->stdout_bytes), platform::to_utf8_lossy(out->stderr_bytes),
                      static_cast<std::int32_t>(out->exit_code)};
}

namespace {

// An absent command succeeds without starting anything. A stop before the start gives Stopped. A
// start failure while a stop is pending also counts as Stopped rather than StartError. Otherwise a
// failure to start gives StartError with the OS text, and a nonzero exit gives ExitCode with that
// code.
std::expected<void, HookFailure> run_job_hook(const std::optional<std::string>& command,
                                              const platform::Uuid& transfer_id, std::string_view source,
                                              std::string_view destination, std::string_view status,
                                              std::uint64_t bytes, const std::stop_token& stop) {
    if (!command) return {};
    // Stopped carries exit code 0 and no start error, so equal failures compare equal.
    const HookFailure stopped{HookFailure::Kind::Stopped, 0, {}};
    if (stop.stop_requested()) return std::unexpected(stopped);
    auto out = run_hook(*command, build_hook_env(transfer_id, source, destination, status, bytes), stop);
    if (!out && stop.stop_requested()) return std::unexpected(stopped);
    if (!out) return std::unexpected(HookFailure{HookFailure::Kind::StartError, 0, out.error()});
    // The captured output is dropped: hook output never reaches the agent's
    // own output or log.
    if (out->exit_code != 0)
        return std::unexpected(HookFailure{HookFailure::Kind::ExitCode, out->exit_code, {}});
    return {};
}

}  // namespace

std::expected<void, HookFailure> run_pre_transfer_hook(const JobHooks& hooks,
                                                       const platform::Uuid& transfer_id,
                                                       std::string_view source, std::string_view destination,
                                                       std::stop_token stop) {
    // Each hook gets a fixed KESTRIN_STATUS: "queued" here, "completed" after a transfer, "failed"
    // on failure. Only the post-transfer hook passes a real byte count; the other two pass 0.
    return run_job_hook(hooks.pre_transfer, transfer_id, source, destination, "queued", 0, stop);
}

std::expected<void, HookFailure> run_post_transfer_hook(const JobHooks& hooks,
                                                        const platform::Uuid& transfer_id,
                                                        std::string_view source, std::string_view destination,
                                                        std::uint64_t bytes_transferred,
                                                        std::stop_token stop) {
    return run_job_hook(hooks.post_transfer, transfer_id, source, destination, "completed", bytes_transferred,
                        stop);
}

std::expected<void, HookFailure> run_on_failure_hook(const JobHooks& hooks, const platform::Uuid& transfer_id,
                                                     std::string_view source, std::string_view destination,
                                                     std::stop_token stop) {
    return run_job_hook(hooks.on_failure, transfer_id, source, destination, "failed", 0, stop);
}

}  // namespace kestrin::core
