#pragma once
// A program whose libraries take long to load (the desktop program's GTK and WebKit, well over a
// hundred of them) keeps them in a module of its own, loaded by a small main: the system then
// loads and relocates them after main has begun, with the stop signals already held, instead of
// before main, when a stop signal would still end the process at once with nothing logged.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::platform {

// Holds SIGINT, SIGTERM and SIGHUP pending in the calling thread (and so in every thread started
// after it, the libraries' own included) until the handlers that take them are in place. Only
// what a program does before it has its handlers: nothing else of ours is set up yet.
[[nodiscard]] std::expected<void, std::string> hold_stop_signals() noexcept;

// What the small main did for the program before it loaded the module.
struct ProgramStart {
    // The environment variables it set for the program itself (set_own_env_unless_set), which the
    // program's own children start without.
    std::vector<std::string> own_variables;
    // What the program's log should say of it, at WARN, once the program has a log.
    std::vector<std::string> warnings;
};

// The entry point a program module exports: the program's main.
using ProgramEntry = int (*)(int argc, char** argv, const ProgramStart& start);

// Loads the module `file_name`, looked for beside the running program and then in
// `../lib/kestrin-agent/` of its folder (the layout an install gives), never on a search path,
// and runs its `entry` with `start`. The error text names the module and the loader's reason.
[[nodiscard]] std::expected<int, std::string> run_program_module(std::string_view file_name,
                                                                 std::string_view entry, int argc,
                                                                 char** argv, const ProgramStart& start);

}  // namespace kestrin::platform
