/*
 * Holds firings in a queue with one due time, for the front. keep starts the clock on an empty
 * queue. try_later pushes the due time out and doubles the wait, and pop_front resets the wait.
 */
#include "triggers/kept_firings.hpp"

#include <algorithm>

namespace kestrin::triggers {

void KeptFirings::keep(KeptFiring firing, std::chrono::steady_clock::time_point now) {
    if (firings_.empty()) {
        wait_ = kFirstWait;
        due_ = now + wait_;
    }
    firings_.push_back(std::move(firing));
}

std::optional<std::chrono::steady_clock::time_point> KeptFirings::next_due() const {
    if (firings_.empty()) return std::nullopt;
    return due_;
}

bool KeptFirings::due(std::chrono::steady_clock::time_point now) const {
    return !firings_.empty() && now >= due_;
}

void KeptFirings::pop_front() {
    firings_.pop_front();
    // due_ is left unchanged, so a caller that pops after due() finds the next firing due at once.
    wait_ = kFirstWait;
}

void KeptFirings::try_later(std::chrono::steady_clock::time_point now) {
    due_ = now + wait_;
    // Successive waits are 100, 200, 400, 800, 1600 and 3200 ms, then 5000 ms from then on.
    wait_ = std::min(wait_ * 2, kLongestWait);
}

std::vector<std::filesystem::path> KeptFirings::paths() const {
    std::vector<std::filesystem::path> out;
    out.reserve(firings_.size());
    for (const auto& firing : firings_) out.push_back(firing.path);
    return out;
}

}  // namespace kestrin::triggers
