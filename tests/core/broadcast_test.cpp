#include "core/broadcast.hpp"

#include <gtest/gtest.h>

#include <optional>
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
