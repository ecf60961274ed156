#pragma once
// Carries application-wide events to the page. `emit` may be called from any thread; the page
// receives them on the main thread in batches, one evaluation in flight at a time, so while the
// page is busy the pending events gather (and coalesce) instead of piling up evaluations.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/pending_events.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace kestrin::desktop {

class EventPump {
  public:
    // Call on the main thread, and drop it there; `view` must outlive the pump's use (the window
    // lives until exit).
    explicit EventPump(WebKitWebView* view, std::size_t max_kept = 4096);
    ~EventPump();
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;

    void emit(std::string_view event, std::string payload_json);
    // The page gets nothing more: waiting senders are let go and later events dropped.
    void close();
    // transfer:progress of one transfer, written by the progress emitter: a newer one replaces
    // the one of the same transfer the page has not taken yet.
    void emit_transfer_progress(std::string_view transfer_id, std::string payload_json);

    // Main thread: takes the next batch to the page (or marks the pump idle).
    void drain();
    void batch_done();

    // What the main loop's pending callbacks hold: cut when the pump goes.
    struct Link {
        EventPump* pump;
    };

  private:
    void schedule();

    WebKitWebView* view_;
    std::shared_ptr<PendingEvents> pending_;
    const std::shared_ptr<Link> link_;
    std::atomic<bool> scheduled_{false};
    std::thread::id main_thread_;
};

}  // namespace kestrin::desktop
