#pragma once
// The send loop shared by every dashboard request: at most three sends, waiting 1 s and then
// 2 s after a send that got no HTTP answer. An answer with any status ends the loop.
#include <expected>
#include <functional>
#include <stop_token>

#include "dashboard/config.hpp"
#include "dashboard/transport.hpp"

namespace kestrin::dashboard {

inline constexpr int kMaxSendAttempts = 3;
inline constexpr std::chrono::milliseconds kFirstRetryDelay = std::chrono::seconds(1);

// Builds and sends one request (a fresh one per call).
using SendStep = std::function<std::expected<HttpResponse, SendFailure>()>;

// Logs WARN "Request failed (attempt {}/{}), retrying in {}: {}" before each wait. A request
// that could not be built is given back at once; a cancelled send or a stop during a wait ends
// the loop at once with a cancelled failure.
[[nodiscard]] std::expected<HttpResponse, SendFailure> with_retry(const SendStep& send,
                                                                  const platform::Sleeper& sleeper,
                                                                  std::stop_token stop = {});

}  // namespace kestrin::dashboard
