#pragma once
// Hands work to the GTK main thread: posted to run there later, or run there while another
// thread waits for its answer.
#include <glib.h>

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kestrin::desktop {

using MainWork = std::move_only_function<void()>;

// Runs `work` once on the main loop's thread, after what was posted before it at the same
// priority, under guard_callback(`what`). The loop's source owns the work: it is destroyed once it
// ran, or unrun when the source goes without running it, and what it holds is let go either way.
// Returns the source's id.
guint post_to_main(std::string_view what, MainWork work, int priority = G_PRIORITY_DEFAULT_IDLE);

// Runs `work` on the main loop's thread and returns its answer. A stop request ends the wait
// with an error (the work, when it runs later, still runs, and its answer is dropped): the main
// loop may have ended, and nothing would answer.
[[nodiscard]] std::expected<void, std::string> run_on_main_thread(
    std::function<std::expected<void, std::string>()> work, std::stop_token stop);

}  // namespace kestrin::desktop
