#pragma once
// The application's name on the session bus, as a launch finds it and as the program leaves it.
// A launch asks whoever holds the name, within one bounded wait, whether it is a running Kestrin
// Agent that answers: then GLib hands the launch over to it. A holder that does not answer (a
// first instance that hangs) or that is some other program would otherwise keep the launch
// waiting for D-Bus's own time-outs and end it with a bare D-Bus error; the launch ends at once
// instead with a text that says what holds the name and what to do. The ending program lets the
// name go as its window goes, so that a launch during its shutdown starts a program of its own.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GApplication GApplication;

namespace kestrin::desktop {

// How long a launch waits for the name's holder to answer.
inline constexpr std::chrono::milliseconds kBusAnswerWait{5000};

// Why a launch cannot start while `name` is held, or none: no session bus, the name is free, or
// its holder answers as an application whose window a launch can present.
[[nodiscard]] std::optional<std::string> bus_name_refusal(std::string_view name,
                                                          std::chrono::milliseconds wait = kBusAnswerWait);

// Gives up the application's name when it holds it (bounded by `wait`); the application's
// objects stay registered until it goes. Main thread.
void release_bus_name(GApplication* app, std::chrono::milliseconds wait = kBusAnswerWait);

}  // namespace kestrin::desktop
