#pragma once
// The desktop program's entry: logging, the command line, then either the headless agent
// (--headless / --daemon: no display, no GTK, no environment overrides) or the desktop shell.
// Exit codes: 0 after a normal end, 1 after "Headless mode error: {}", 101 after a fatal error
// (no display among them).
namespace kestrin::desktop {

[[nodiscard]] int desktop_main(int argc, char** argv);

}  // namespace kestrin::desktop
