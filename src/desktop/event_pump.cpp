#include "desktop/event_pump.hpp"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "desktop/bridge_script.hpp"
#include "desktop/callback_guard.hpp"
#include "desktop/main_thread.hpp"

namespace kestrin::desktop {
namespace {

constexpr std::size_t kBatch = 256;

using PumpLink = EventPump::Link;

// The main loop's callbacks hold the link, not the pump: one that comes after the pump has gone
// finds it cut and does nothing.
gpointer hold_link(const std::shared_ptr<PumpLink>& link) {
    return new std::shared_ptr<PumpLink>(link);
}

void release_link(gpointer data) {
    delete static_cast<std::shared_ptr<PumpLink>*>(data);
}

EventPump* linked_pump(gpointer data) {
    return (*static_cast<std::shared_ptr<PumpLink>*>(data))->pump;
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    // The page's own failures (no listener yet, a throwing handler) do not stop the pump.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value) g_object_unref(value);
    if (EventPump* pump = linked_pump(data))
        guard_callback("Sending events to the page", [pump] { pump->batch_done(); });
    release_link(data);
}

std::string batch_json(const std::vector<PageEvent>& events) {
    std::string out = "[";
    for (const auto& e : events) {
        if (out.size() > 1) out += ',';
        out += '[';
        out += nlohmann::json(e.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ',';
        out += e.payload_json;  // checked when it was queued
        out += ']';
    }
    out += ']';
    return out;
}

}  // namespace

EventPump::EventPump(WebKitWebView* view, std::size_t max_kept)
    : view_(view),
      pending_(std::make_shared<PendingEvents>(max_kept)),
      link_(std::make_shared<Link>(Link{this})),
      main_thread_(std::this_thread::get_id()) {}

EventPump::~EventPump() {
    pending_->close();
    link_->pump = nullptr;  // on the main thread, as every callback that reads it
}

void EventPump::emit(std::string_view event, std::string payload_json) {
    pending_->push(event, std::move(payload_json), std::this_thread::get_id() != main_thread_);
    schedule();
}

void EventPump::close() {
    pending_->close();
}

void EventPump::emit_transfer_progress(std::string_view transfer_id, std::string payload_json) {
    pending_->push_progress(transfer_id, std::move(payload_json));
    schedule();
}

void EventPump::schedule() {
    if (!scheduled_.exchange(true))
        post_to_main("Sending events to the page", [link = link_] {
            if (link->pump) link->pump->drain();
        });
}

void EventPump::drain() {
    auto events = pending_->take(kBatch);
    if (events.empty()) {
        scheduled_.store(false);
        // An event may have arrived between the take and the store.
        if (pending_->size() > 0) schedule();
        return;
    }
    const std::string script = deliver_events_script(batch_json(events));
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, hold_link(link_));
}

void EventPump::batch_done() {
    drain();
}

}  // namespace kestrin::desktop
