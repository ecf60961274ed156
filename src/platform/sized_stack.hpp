#pragma once
// Work that needs a stack of a given size (the default one of a thread may be smaller): run on
// a thread made for it, which the caller waits for at once. Not background work: the caller
// blocks until it has ended, and the thread is always joined.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestrin::platform {

// Runs `work` on a thread named `name` with a stack of `stack_bytes` and returns once it has
// ended; the error text when the thread cannot be started (nothing ran then).
[[nodiscard]] std::expected<void, std::string> run_with_stack(std::size_t stack_bytes, std::string_view name,
                                                              const std::function<void()>& work);

}  // namespace kestrin::platform
