#pragma once
// The progress calls a handler makes during a copy, recorded in the order they came.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/protocols/protocol_handler.hpp"

namespace kestrin::testing {

using ProgressCalls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct ProgressReports {
    ProgressCalls calls;
    core::protocols::ProgressCallback callback() {
        return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    }
};

}  // namespace kestrin::testing
