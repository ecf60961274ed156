#include "desktop/event_pump.hpp"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "desktop/bridge_script.hpp"
#include "desktop/callback_guard.hpp"

namespace kestrin::desktop {
namespace {

constexpr std::size_t kBatch = 256;

gboolean drain_on_main(gpointer self) {
    guard_callback("Sending events to the page", [self] { static_cast<EventPump*>(self)->drain(); });
    return G_SOURCE_REMOVE;
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer self) {
    // The page's own failures (no listener yet, a throwing handler) do not stop the pump.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value) g_object_unref(value);
    guard_callback("Sending events to the page", [self] { static_cast<EventPump*>(self)->batch_done(); });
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
      main_thread_(std::this_thread::get_id()) {}

EventPump::~EventPump() {
    pending_->close();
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
    if (!scheduled_.exchange(true)) g_idle_add(drain_on_main, this);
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
                                        nullptr, nullptr, on_evaluated, this);
}

void EventPump::batch_done() {
    drain();
}

}  // namespace kestrin::desktop
