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
    HeadCallback head;     // a long list's first rows go here ahead of its answer
};

using Answer = std::expected<nlohmann::ordered_json, std::string>;
using CommandBody = Answer (*)(Call&);
// A command that writes its answer's JSON text itself (the lists of every row).
using TextAnswer = std::expected<std::string, std::string>;
using TextBody = TextAnswer (*)(Call&);

// The commands of the list lane read no arguments and share an answer being built.
struct Command {
    std::string_view name;
    TaskLane lane;
    CommandBody body;
    TextBody text_body = nullptr;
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

TextAnswer cmd_list_transfers(Call& c) {
    return list_transfers_text(c.state, c.app, c.head);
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

TextAnswer cmd_list_jobs(Call& c) {
    return list_jobs_text(c.state, c.app);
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
    Command{"list_transfers", TaskLane::list, nullptr, cmd_list_transfers},
    Command{"create_transfer", TaskLane::quick, cmd_create_transfer},
    Command{"get_transfer", TaskLane::quick, cmd_get_transfer},
    Command{"cancel_transfer", TaskLane::quick, cmd_cancel_transfer},
    Command{"pause_transfer", TaskLane::quick, cmd_pause_transfer},
    Command{"resume_transfer", TaskLane::quick, cmd_resume_transfer},
    Command{"get_transfer_stats", TaskLane::quick, cmd_get_transfer_stats},
    Command{"list_jobs", TaskLane::list, nullptr, cmd_list_jobs},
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

// The commands that change what list_transfers or list_jobs read.
constexpr std::array<std::string_view, 8> kChangingCommands = {
    "create_transfer", "cancel_transfer", "pause_transfer", "resume_transfer",
    "create_job",      "delete_job",      "toggle_job",     "run_job_now",
};

bool changes_lists(std::string_view command) {
    return std::find(kChangingCommands.begin(), kChangingCommands.end(), command) != kChangingCommands.end();
}

SharedResult run_call(const Command& command, std::string args_json, AppState& state, AppHandle& app,
                      std::stop_token stop, HeadCallback head = nullptr) {
    try {
        Call call{CommandArgs(command.name, std::move(args_json)), state, app, std::move(stop),
                  std::move(head)};
        // A command works only on the folder the program holds: once it is found gone (by this
        // command's opening or another's), the failure says so in the folder's words, rather
        // than as a failure of the database.
        const auto failed = [&state](std::string error) -> SharedResult {
            return {false, state.data_folder.lost().value_or(std::move(error))};
        };
        if (command.text_body != nullptr) {
            TextAnswer text = command.text_body(call);
            if (!text) return failed(std::move(text.error()));
            return {true, std::move(*text)};
        }
        Answer result = command.body(call);
        if (!result) return failed(std::move(result.error()));
        return {true, answer_text(*result)};
    } catch (const std::exception& e) {
        // A command that throws still answers, so the page's call never stays open.
        commands_logger()->error("Command {} failed: {}", command.name, e.what());
        return {false, fmt::format("Command {} failed: {}", command.name, e.what())};
    }
}

// Answers a call once. A task dropped unrun (refused or left queued as the program ends) answers
// with kNotStartedText as it goes, so that the page's call never waits for ever.
class ReplyOnce {
  public:
    explicit ReplyOnce(ReplyCallback reply) : reply_(std::move(reply)) {}
    ~ReplyOnce() {
        if (reply_) reply_(false, std::string(kNotStartedText));
    }
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    void operator()(SharedResult result) {
        auto reply = std::exchange(reply_, nullptr);
        if (reply) reply(result.ok, std::move(result.text));
    }

  private:
    ReplyCallback reply_;
};

}  // namespace

void AppHandle::emit_transfer_progress(std::string_view, std::string payload_json) {
    emit(kTransferProgressEvent, std::move(payload_json));
}

bool invoke_handler(std::string_view command, std::string args_json, std::shared_ptr<AppState> state,
                    std::shared_ptr<AppHandle> app, ReplyCallback reply, HeadCallback head) {
    const auto* found = std::find_if(kCommands.begin(), kCommands.end(),
                                     [command](const Command& c) { return c.name == command; });
    if (found == kCommands.end()) return false;
    // The state is lent, not held: it outlives its session's threads, and a command that held
    // its last reference would end them from one of them.
    AppState* lent = state.get();
    if (found->text_body != nullptr) {
        lent->commands->submit_shared(
            found->lane, std::string(found->name),
            [found, lent, app = std::move(app)](std::stop_token stop, const TaskRunner::Head& first_rows) {
                return run_call(*found, "{}", *lent, *app, std::move(stop), first_rows);
            },
            std::move(reply), std::move(head));
        return true;
    }
    auto once = std::make_shared<ReplyOnce>(std::move(reply));
    // A refused task is dropped at once, and its ReplyOnce answers.
    static_cast<void>(
        lent->commands->submit(found->lane, [found, args = std::move(args_json), lent, app = std::move(app),
                                             once = std::move(once)](std::stop_token stop) mutable {
            SharedResult result = run_call(*found, std::move(args), *lent, *app, std::move(stop));
            // Before the answer: a list the page asks once it has it is read after the change.
            if (changes_lists(found->name)) lent->commands->detach_shared();
            (*once)(std::move(result));
        }));
    return true;
}

}  // namespace kestrin::ui
