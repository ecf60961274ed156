/*
 * Gets work onto the default main context in two ways. post_to_main hands a labelled Posted to an
 * idle source that owns it; drop_posted frees it whether or not it ran. run_on_main_thread shares
 * a Handover between the waiting caller and the source. The caller then blocks until the answer is
 * set or a stop is requested.
 */
#include "desktop/main_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/callback_guard.hpp"

namespace kestrin::desktop {
namespace {

struct Posted {
    std::string what;
    MainWork work;
};

gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    guard_callback(posted->what, posted->work);
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

struct Handover {
    std::function<std::expected<void, std::string>()> work;
    std::mutex mutex;
    // This is the _any variant because only it offers a wait that takes a stop_token.
    std::condition_variable_any answered;
    std::optional<std::expected<void, std::string>> answer;
};

gboolean run_work(gpointer data) {
    // The source holds its own shared_ptr copy, so the Handover outlives a caller that stopped
    // waiting.
    auto& handover = **static_cast<std::shared_ptr<Handover>*>(data);
    std::expected<void, std::string> answer;
    try {
        answer = handover.work();
    } catch (const std::exception& e) {
        answer = std::unexpected(std::string(e.what()));
    }
    {
        std::lock_guard lock(handover.mutex);
        // The answer is stored under the mutex before the notify, so the waiter's predicate cannot
        // miss it.
        handover.answer = std::move(answer);
    }
    handover.answered.notify_all();
    return G_SOURCE_REMOVE;
}

void drop_handover(gpointer data) {
    delete static_cast<std::shared_ptr<Handover>*>(data);
}

}  // namespace

guint post_to_main(std::string_view what, MainWork work, int priority) {
    return g_idle_add_full(priority, run_posted, new Posted{std::string(what), std::move(work)}, drop_posted);
}

std::expected<void, std::string> run_on_main_thread(std::function<std::expected<void, std::string>()> work,
                                                    std::stop_token stop) {
    auto handover = std::make_shared<Handover>();
    handover->work = std::move(work);
    // If the calling thread already owns the default context, GLib runs the work inline. The
    // answer is then set before the wait begins.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work, new std::shared_ptr<Handover>(handover),
                               drop_handover);
    std::unique_lock lock(handover->mutex);
    // The wait returns false only when a stop is requested while no answer is set yet.
    if (!handover->answered.wait(lock, stop, [&] { return handover->answer.has_value(); }))
        return std::unexpected(std::string("the program is ending"));
    return std::move(*handover->answer);
}

}  // namespace kestrin::desktop
