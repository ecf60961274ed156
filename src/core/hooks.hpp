#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/uuid.hpp"

namespace kestrin::core {

// A job's three hook commands. An absent field means no hook at that moment;
// the empty text is a present hook (an empty command line, which fails to
// start).
struct JobHooks {
    std::optional<std::string> pre_transfer;
    std::optional<std::string> post_transfer;
    std::optional<std::string> on_failure;

    bool operator==(const JobHooks&) const = default;
};

// Reads the stored JSON form: an object with the keys `pre_transfer`,
// `post_transfer` and `on_failure`, each a string or null. A missing key and
// null both mean no hook; other keys are ignored. Text that is not JSON, a
// value that is not an object, a hook value that is neither string nor null,
// or one of the three keys given twice make the whole value unreadable; the
// error text says why.
[[nodiscard]] std::expected<JobHooks, std::string> parse_job_hooks(std::string_view json_text);

// The same rules for a value that is already parsed (a repeated key can no
// longer be seen there; the parser kept its last value).
[[nodiscard]] std::expected<JobHooks, std::string> job_hooks_from_json(const nlohmann::json& value);
[[nodiscard]] std::expected<JobHooks, std::string> job_hooks_from_json(const nlohmann::ordered_json& value);

// The JSON form: all three keys, in the order pre_transfer, post_transfer,
// on_failure, an absent command written as null.
[[nodiscard]] nlohmann::ordered_json to_json(const JobHooks& hooks);

// The compact text of to_json, as stored in the `hooks` column of `jobs`.
[[nodiscard]] std::string to_json_text(const JobHooks& hooks);

// The environment handed to a hook, added to the agent's own.
using HookEnv = std::map<std::string, std::string>;

// The five variables: KESTRIN_TRANSFER_ID, KESTRIN_SOURCE_PATH,
// KESTRIN_DEST_PATH, KESTRIN_STATUS and KESTRIN_BYTES_TRANSFERRED.
[[nodiscard]] HookEnv build_hook_env(const platform::Uuid& transfer_id, std::string_view source,
                                     std::string_view destination, std::string_view status,
                                     std::uint64_t bytes_transferred);

// The result of one finished hook process. Its output is decoded as UTF-8
// with invalid sequences replaced by U+FFFD. (Named *_text because `stdout`
// and `stderr` are macros of the C library.)
struct HookOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code = 0;
};

// Runs one command line and waits for it. A command line holding a space,
// "|" or ">" runs as `sh -c <command line>`; any other is started directly
// as a program of that name, without arguments. The process inherits the
// agent's environment and working folder with `env` added; its standard
// input is /dev/null. The error is the OS's text when the process cannot be
// started. A stop request ends the process and the wait at once.
[[nodiscard]] std::expected<HookOutput, std::string> run_hook(std::string_view command_line,
                                                              const HookEnv& env, std::stop_token stop = {});

// Why a job-level hook did not succeed.
struct HookFailure {
    // Stopped: a stop request ended the process, or came before it started.
    enum class Kind { ExitCode, StartError, Stopped };
    Kind kind = Kind::ExitCode;
    std::int32_t exit_code = 0;  // Kind::ExitCode: the code, never 0
    std::string start_error;     // Kind::StartError: the OS's text

    bool operator==(const HookFailure&) const = default;
};

// Each runs its hook when the field is present (success at once otherwise)
// and succeeds when the process exits with 0. Once `stop` is requested no hook
// starts, and one running is ended.
[[nodiscard]] std::expected<void, HookFailure> run_pre_transfer_hook(const JobHooks& hooks,
                                                                     const platform::Uuid& transfer_id,
                                                                     std::string_view source,
                                                                     std::string_view destination,
                                                                     std::stop_token stop = {});
[[nodiscard]] std::expected<void, HookFailure> run_post_transfer_hook(
    const JobHooks& hooks, const platform::Uuid& transfer_id, std::string_view source,
    std::string_view destination, std::uint64_t bytes_transferred, std::stop_token stop = {});
[[nodiscard]] std::expected<void, HookFailure> run_on_failure_hook(const JobHooks& hooks,
                                                                   const platform::Uuid& transfer_id,
                                                                   std::string_view source,
                                                                   std::string_view destination,
                                                                   std::stop_token stop = {});

}  // namespace kestrin::core
