#pragma once
// Firings whose one-shot job agent.db could not take when they fired (another writer held it
// past the busy time-out): kept in firing order and stored again after a growing wait, for as
// long as the agent runs. A file the agent has taken on is never dropped because the database
// was busy.
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jobs/job.hpp"
#include "triggers/trigger.hpp"

namespace kestrin::triggers {

// What is still to be stored of one firing: its row, its job, or both.
struct KeptFiring {
    Trigger trigger;
    std::filesystem::path path;
    std::string destination;
    std::optional<jobs::Job> job;
    std::optional<TriggerFiring> row;
};

class KeptFirings {
  public:
    // The first wait after a failed store, and the longest, between which it doubles.
    static constexpr std::chrono::milliseconds kFirstWait{100};
    static constexpr std::chrono::milliseconds kLongestWait{5000};

    // Keeps a firing behind the others; the first one kept is tried again after the first wait.
    void keep(KeptFiring firing, std::chrono::steady_clock::time_point now);
    // When the next try falls due; nothing when none is kept.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> next_due() const;
    [[nodiscard]] bool due(std::chrono::steady_clock::time_point now) const;

    [[nodiscard]] bool empty() const { return firings_.empty(); }
    [[nodiscard]] std::size_t size() const { return firings_.size(); }
    [[nodiscard]] KeptFiring& front() { return firings_.front(); }
    // The front one is stored (or failed for good): the next one is due at once.
    void pop_front();
    // The front one could not be stored again: the wait before the next try doubles.
    void try_later(std::chrono::steady_clock::time_point now);
    // The kept files, in firing order.
    [[nodiscard]] std::vector<std::filesystem::path> paths() const;

  private:
    std::deque<KeptFiring> firings_;
    std::chrono::milliseconds wait_{kFirstWait};
    std::chrono::steady_clock::time_point due_{};
};

}  // namespace kestrin::triggers
