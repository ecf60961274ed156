#pragma once
// The desktop program's side of the page's bridge: the managed state every command shares,
// the application handle the shell lends them, and the dispatch of one incoming call.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/own_files.hpp"
#include "core/queue.hpp"
#include "db/data_folder.hpp"
#include "headless/agent_session.hpp"
#include "platform/log_targets.hpp"
#include "ui/task_runner.hpp"

namespace kestrin::ui {

// The desktop process's managed state: created once by the entry, never replaced nor copied.
struct AppState {
    // Status commands take turns from the queue change to the row write. Before the session:
    // the commands, its threads, use it until they end.
    std::shared_ptr<std::mutex> status_order = std::make_shared<std::mutex>();
    // The agent's session, the one owner of what its threads use: the queue, the data folder
    // held and the check that it stays so, the files the agent writes itself; its threads (the
    // commands' among them) and its runs in flight. Dropping it waits for every thread, then
    // lets go of what they used.
    std::shared_ptr<headless::AgentSession> session =
        std::make_shared<headless::AgentSession>(log::target::kAgent);
    // The session's parts as the commands reach them: borrowed, the session owns them.
    core::TransferQueue& queue = session->queue();
    // The data folder the program holds, the one road of the commands and the cron passes to
    // agent.db. The shell calls hold() once it holds the folder.
    db::DataFolder& data_folder = session->data_folder();
    // The files the agent writes itself, claimed by its runs.
    core::OwnFiles& own_files = session->own_files();
    // The threads the commands run on, held by the session.
    TaskRunner* commands = session->add("command runner", std::make_unique<TaskRunner>()).get();
};

// What a command may ask of the application besides its arguments. The shell passes the real
// folders and emitter; tests pass temp folders and a recording emitter.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Folder of agent.db (the application's local data folder); none when it cannot be named.
    [[nodiscard]] virtual std::optional<std::filesystem::path> local_data_dir() const = 0;
    // The data folder the program holds, through which every command opens agent.db, whatever
    // local_data_dir() would name now: a command that waited (on the dashboard, on a run) writes
    // into the held folder or nowhere. None while no folder is held (a handle of a test over a
    // plain folder): the commands then open agent.db in local_data_dir() by its path.
    [[nodiscard]] virtual db::DataFolder* data_folder() const { return nullptr; }
    // Roaming config folder; config.toml lives in its `kestrin-agent` subfolder. None when it
    // cannot be named (config.toml is then looked for below the current folder).
    [[nodiscard]] virtual std::optional<std::filesystem::path> roaming_config_dir() const = 0;
    // The built-in dashboard server URL.
    [[nodiscard]] virtual std::string default_dashboard_url() const = 0;
    // An application-wide event to the page. May be called from any thread.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // transfer:progress of the transfer `transfer_id`, whose payload the emitter wrote: a shell
    // that lets a newer progress of a transfer replace one the page has not taken yet gets the
    // id here and need not read the payload. Emits it as any other event unless overridden.
    virtual void emit_transfer_progress(std::string_view transfer_id, std::string payload_json);
};

// The answer of one call: ok with the result as compact JSON text, or not ok with the
// command's error text. May be called from any thread; the shell carries it to its own.
using ReplyCallback = std::function<void(bool ok, std::string json_or_error)>;

// The first rows of a long list, as the JSON text of an array, handed on while the rest is still
// read, so that the page can draw them at once. Given at most once, before the answer, and only
// for a list past kListHeadAfterBytes: the answer that follows is still the whole list (or its
// error). May be called from any thread.
using HeadCallback = std::function<void(std::string head_json)>;
// The first rows are the first kListHeadRows rows, or fewer when they are large: their text is
// at most kListHeadMaxBytes, as small as an answer that goes to the page as a plain value.
inline constexpr std::size_t kListHeadRows = 100;
inline constexpr std::size_t kListHeadMaxBytes = 256 * 1024 - 1;
inline constexpr std::size_t kListHeadAfterBytes = 256 * 1024;

// Starts the named command as its own task and returns at once whether the name is one of the
// twenty commands. Never blocks and reads no argument on the caller's thread. When it returns
// false nothing was started and `reply` is never called; the shell then rejects the call with
// "Command {} not found". A list of every row (list_transfers, list_jobs) asked while the same
// list is being built gets that list's answer. A call the runner refuses or drops unrun (the
// program is ending) is answered with kNotStartedText, never left open. `head`, when given, gets
// the first rows of a long list of transfers ahead of its answer.
[[nodiscard]] bool invoke_handler(std::string_view command, std::string args_json,
                                  std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                  ReplyCallback reply, HeadCallback head = nullptr);

}  // namespace kestrin::ui
