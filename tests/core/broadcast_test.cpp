#include "core/broadcast.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using kestrin::core::BroadcastReceiver;
using kestrin::core::BroadcastSender;
using kestrin::core::RecvError;

namespace {

// When the sender is gone, the receiver dropped last frees the shared state,
// mutex included; it must unlock that mutex before it lets go of the state
// (memcheck reports the unlock of freed memory otherwise; ASan cannot see it).
TEST(Broadcast, ReceiversOutlivingTheSenderAreDroppedSafely) {
    std::vector<BroadcastReceiver<int>> receivers;
    std::optional<BroadcastReceiver<int>> assigned;
    {
        BroadcastSender<int> tx(4);
        for (int i = 0; i < 8; ++i) receivers.push_back(tx.subscribe());
        assigned.emplace(tx.subscribe());
        EXPECT_EQ(tx.send(7), 9u);
        // Move-assignment releases the receiver's own handle first.
        *assigned = std::move(receivers.back());
        receivers.pop_back();
        EXPECT_EQ(tx.receiver_count(), 8u) << "the assigned one let go of its own handle";
    }
    EXPECT_EQ(assigned->try_recv().value(), 7);
    EXPECT_EQ(assigned->try_recv().error().kind, RecvError::Kind::Closed);
    assigned.reset();

    std::vector<std::jthread> droppers;
    for (auto& rx : receivers) {
        droppers.emplace_back([r = std::move(rx)]() mutable {
            EXPECT_EQ(r.recv().value(), 7);
            EXPECT_EQ(r.recv().error().kind, RecvError::Kind::Closed);
        });
    }
}

}  // namespace

namespace {

// A batch receive gives what repeated try_recv calls would, in the same order and with the
// same errors, taking at most `max` at a time.
TEST(Broadcast, BatchReceiveMatchesSingleReceives) {
    struct Case {
        int sent;         // messages 1..sent into a channel of capacity 4
        std::size_t max;  // batch size
        bool close;
        std::vector<std::string> steps;  // each call: "n:a,b" taken or the error
    };
    const std::vector<Case> cases = {
        {0, 8, false, {"empty"}},
        {0, 8, true, {"closed"}},
        {3, 8, false, {"3:1,2,3", "empty"}},
        {3, 2, false, {"2:1,2", "1:3", "empty"}},
        {3, 0, false, {"0:"}},
        {6, 8, true, {"lagged 2", "4:3,4,5,6", "closed"}},
    };
    for (const auto& c : cases) {
        auto tx = std::make_unique<BroadcastSender<int>>(4);
        auto rx = tx->subscribe();
        for (int i = 1; i <= c.sent; ++i) tx->send(i);
        if (c.close) tx.reset();
        std::vector<std::string> steps;
        for (std::size_t n = 0; n < c.steps.size(); ++n) {
            std::vector<int> out;
            auto r = rx.try_recv_many(out, c.max);
            if (!r) {
                const auto& e = r.error();
                steps.push_back(e.kind == RecvError::Kind::Lagged   ? "lagged " + std::to_string(e.missed)
                                : e.kind == RecvError::Kind::Closed ? "closed"
                                                                    : "empty");
                continue;
            }
            std::string text = std::to_string(*r) + ":";
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (i != 0) text += ',';
                text += std::to_string(out[i]);
            }
            steps.push_back(text);
        }
        EXPECT_EQ(steps, c.steps) << "sent " << c.sent << " max " << c.max;
    }
}

}  // namespace
