#pragma once
// The set-up both programs do in main, in the same words: what has to happen before any thread
// exists, so that every later thread inherits it.

namespace kestrin::headless {

// First of all: the shutdown signals blocked, so that a stop signal is never the default death
// but waits for the one place that takes it (and SIGPIPE never ends the agent), then logging.
// A failure to block shows later, where the run sets up its listener.
void begin_program();

// Character classes from the user's locale only: libcurl turns internationalised host names
// into their ASCII form through it. Numbers and messages keep the C locale.
void use_user_character_classes();

// The global set-up of libcurl and libssh2, before any thread that uses them starts.
void init_transfer_libraries();

}  // namespace kestrin::headless
