#pragma once
// The set-up both programs do in main, in the same words: what has to happen before any thread
// exists, so that every later thread inherits it.

namespace kestrin::headless {

// Right after main has installed the stop signals' handlers: the shutdown signals blocked in
// the threads of ours to come, so that only the one listener takes them (and SIGPIPE never
// ends the agent), then logging. A failure is logged at ERROR with the call that failed.
void begin_program();

// Character classes from the user's locale only: libcurl turns internationalised host names
// into their ASCII form through it. Numbers and messages keep the C locale.
void use_user_character_classes();

// The global set-up of libcurl and libssh2, before any thread that uses them starts. A failure of
// either is logged at ERROR with its text (the library's transfers then fail one by one).
void init_transfer_libraries();

}  // namespace kestrin::headless
