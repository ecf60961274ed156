#pragma once
// Hands work to the GTK main thread and waits for its answer from another thread.
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

namespace kestrin::desktop {

// Runs `work` on the main loop's thread and returns its answer. A stop request ends the wait
// with an error (the work, when it runs later, still runs, and its answer is dropped): the main
// loop may have ended, and nothing would answer.
[[nodiscard]] std::expected<void, std::string> run_on_main_thread(
    std::function<std::expected<void, std::string>()> work, std::stop_token stop);

}  // namespace kestrin::desktop
