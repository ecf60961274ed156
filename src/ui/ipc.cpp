#include "ui/ipc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/transfer.hpp"
#include "ui/command_args.hpp"
#include "ui/command_log.hpp"
#include "ui/ipc_commands.hpp"
#include "ui/progress_emitter.hpp"
#include "ui/records.hpp"
#include "ui/task_runner.hpp"

namespace kestrin::ui {
namespace {

// One call as its task sees it.
struct Call {
    CommandArgs args;
    AppState& state;
    AppHandle& app;
    std::stop_token stop;  // requested when the program ends
};

using Answer = std::expected<nlohmann::ordered_json, std::string>;
using CommandBody = Answer (*)(Call&);

struct Command {
    std::string_view name;
    TaskLane lane;
    CommandBody body;
};

// Turns a command's result into the page's answer: a record or list as JSON, no value as null.
template <class T>
Answer answer(std::expected<T, std::string>&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) {
        return nlohmann::ordered_json(nullptr);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return nlohmann::ordered_json(std::move(*result));
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return *result ? nlohmann::ordered_json(std::move(**result)) : nlohmann::ordered_json(nullptr);
    } else {
        return to_json(*result);
    }
}

// Reads an argument or ends the command with its "invalid args" text.
#define KESTRIN_ARG(name, read) \
    auto name = (read);         \
    if (!name) return std::unexpected(std::move(name.error()))

Answer cmd_list_transfers(Call& c) {
    return answer(list_transfers(c.state, c.app));
}

Answer cmd_create_transfer(Call& c) {
    KESTRIN_ARG(req,
                c.args.object<core::CreateTransferRequest>("req", core::CreateTransferRequest::from_json));
    return answer(create_transfer(c.state, c.app, *req));
}

Answer cmd_get_transfer(Call& c) {
    KESTRIN_ARG(id, c.args.text("id"));
    return answer(get_transfer(c.state, *id));
}

Answer cmd_cancel_transfer(Call& c) {
    KESTRIN_ARG(id, c.args.text("id"));
    return answer(cancel_transfer(c.state, c.app, *id));
}

Answer cmd_pause_transfer(Call& c) {
    KESTRIN_ARG(id, c.args.text("id"));
    return answer(pause_transfer(c.state, c.app, *id));
}

Answer cmd_resume_transfer(Call& c) {
    KESTRIN_ARG(id, c.args.text("id"));
    return answer(resume_transfer(c.state, c.app, *id));
}

Answer cmd_get_transfer_stats(Call& c) {
    return to_json(get_transfer_stats(c.state));
}

Answer cmd_list_jobs(Call& c) {
    return answer(list_jobs(c.state, c.app));
}

Answer cmd_create_job(Call& c) {
    NewJob job;
    for (auto [key, field] : {std::pair{"name", &job.name}, std::pair{"schedule", &job.schedule},
                              std::pair{"source", &job.source}, std::pair{"destination", &job.destination},
                              std::pair{"protocol", &job.protocol}}) {
        KESTRIN_ARG(value, c.args.text(key));
        *field = std::move(*value);
    }
    return answer(create_job(c.state, c.app, job));
}

Answer cmd_delete_job(Call& c) {
    KESTRIN_ARG(id, c.args.text("id"));
    return answer(delete_job(c.state, c.app, *id));
}

Answer cmd_toggle_job(Call& c) {
    KESTRIN_ARG(id, c.args.text("id"));
    KESTRIN_ARG(enabled, c.args.boolean("enabled"));
    return answer(toggle_job(c.state, c.app, *id, *enabled));
}

Answer cmd_run_job_now(Call& c) {
    KESTRIN_ARG(id, c.args.text("id"));
    return answer(run_job_now(c.state, c.app, *id, c.stop));
}

Answer cmd_get_job_history(Call& c) {
    KESTRIN_ARG(id, c.args.text("id"));
    return answer(get_job_history(c.state, c.app, *id));
}

Answer cmd_get_setting(Call& c) {
    KESTRIN_ARG(key, c.args.text("key"));
    return answer(get_setting(c.app, *key));
}

Answer cmd_set_setting(Call& c) {
    KESTRIN_ARG(key, c.args.text("key"));
    KESTRIN_ARG(value, c.args.text("value"));
    return answer(set_setting(c.app, *key, *value));
}

Answer cmd_get_telemetry_status(Call& c) {
    return answer(get_telemetry_status(c.app));
}

Answer cmd_set_telemetry_enabled(Call& c) {
    KESTRIN_ARG(enabled, c.args.boolean("enabled"));
    KESTRIN_ARG(endpoint, c.args.optional_text("endpoint"));
    return answer(set_telemetry_enabled(c.app, *enabled, *endpoint));
}

Answer cmd_get_dashboard_status(Call& c) {
    return answer(get_dashboard_status(c.app));
}

Answer cmd_set_dashboard_config(Call& c) {
    KESTRIN_ARG(url, c.args.optional_text("url"));
    KESTRIN_ARG(api_key, c.args.optional_text("apiKey"));
    KESTRIN_ARG(enabled, c.args.optional_boolean("enabled"));
    return answer(set_dashboard_config(c.app, *url, *api_key, *enabled));
}

Answer cmd_register_with_dashboard(Call& c) {
    return answer(register_with_dashboard(c.app, c.stop));
}

#undef KESTRIN_ARG

constexpr std::array kCommands = {
    Command{"list_transfers", TaskLane::quick, cmd_list_transfers},
    Command{"create_transfer", TaskLane::quick, cmd_create_transfer},
    Command{"get_transfer", TaskLane::quick, cmd_get_transfer},
    Command{"cancel_transfer", TaskLane::quick, cmd_cancel_transfer},
    Command{"pause_transfer", TaskLane::quick, cmd_pause_transfer},
    Command{"resume_transfer", TaskLane::quick, cmd_resume_transfer},
    Command{"get_transfer_stats", TaskLane::quick, cmd_get_transfer_stats},
    Command{"list_jobs", TaskLane::quick, cmd_list_jobs},
    Command{"create_job", TaskLane::quick, cmd_create_job},
    Command{"delete_job", TaskLane::quick, cmd_delete_job},
    Command{"toggle_job", TaskLane::quick, cmd_toggle_job},
    Command{"run_job_now", TaskLane::slow, cmd_run_job_now},
    Command{"get_job_history", TaskLane::quick, cmd_get_job_history},
    Command{"get_setting", TaskLane::quick, cmd_get_setting},
    Command{"set_setting", TaskLane::quick, cmd_set_setting},
    Command{"get_telemetry_status", TaskLane::quick, cmd_get_telemetry_status},
    Command{"set_telemetry_enabled", TaskLane::quick, cmd_set_telemetry_enabled},
    Command{"get_dashboard_status", TaskLane::quick, cmd_get_dashboard_status},
    Command{"set_dashboard_config", TaskLane::quick, cmd_set_dashboard_config},
    Command{"register_with_dashboard", TaskLane::slow, cmd_register_with_dashboard},
};

void run_call(const Command& command, std::string args_json, AppState& state,
              const std::shared_ptr<AppHandle>& app, const ReplyCallback& reply, std::stop_token stop) {
    Answer result;
    try {
        Call call{CommandArgs(command.name, std::move(args_json)), state, *app, std::move(stop)};
        // A command works only on the folder the program holds; one that is gone ends the program.
        if (!state.held_folder->still_held()) {
            result = std::unexpected(state.held_folder->lost().value_or(std::string()));
        } else {
            result = command.body(call);
        }
    } catch (const std::exception& e) {
        // A command that throws still answers, so the page's call never stays open.
        commands_logger()->error("Command {} failed: {}", command.name, e.what());
        result = std::unexpected(fmt::format("Command {} failed: {}", command.name, e.what()));
    }
    if (result) {
        reply(true, answer_text(*result));
    } else {
        reply(false, std::move(result.error()));
    }
}

}  // namespace

void AppHandle::emit_transfer_progress(std::string_view, std::string payload_json) {
    emit(kTransferProgressEvent, std::move(payload_json));
}

bool invoke_handler(std::string_view command, std::string args_json, std::shared_ptr<AppState> state,
                    std::shared_ptr<AppHandle> app, ReplyCallback reply) {
    const auto* found = std::find_if(kCommands.begin(), kCommands.end(),
                                     [command](const Command& c) { return c.name == command; });
    if (found == kCommands.end()) return false;
    // The state is lent, not held: it outlives its session's threads, and a command that held
    // its last reference would end them from one of them.
    state->commands->submit(found->lane,
                            [found, args = std::move(args_json), state = state.get(), app = std::move(app),
                             reply = std::move(reply)](std::stop_token stop) mutable {
                                run_call(*found, std::move(args), *state, app, reply, std::move(stop));
                            });
    return true;
}

}  // namespace kestrin::ui
