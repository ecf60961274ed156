#pragma once
// The desktop program's entry: logging, the command line, then either the headless agent
// (--headless / --daemon: no display, no GTK, no environment overrides) or the desktop shell.
// Exit codes: 0 after a normal end, 1 after "Headless mode error: {}", 101 after a fatal error
// (no display among them).
#include <string>
#include <vector>

namespace kestrin::desktop {

// `start_warnings`: what the small main that loaded the program has to say of its start (at WARN,
// once the log is set up).
[[nodiscard]] int desktop_main(int argc, char** argv, const std::vector<std::string>& start_warnings = {});

}  // namespace kestrin::desktop
