#pragma once
// Turning bytes from the OS (file names, host names, child output) into text:
// every invalid UTF-8 sequence becomes U+FFFD, one per maximal invalid subpart.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::platform {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes the code point at `pos` and moves `pos` past it. An invalid
// sequence yields U+FFFD and moves past its maximal subpart (at least one
// byte). `pos` must be below `bytes.size()`.
[[nodiscard]] char32_t next_code_point(std::string_view bytes, std::size_t& pos) noexcept;

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as valid UTF-8, invalid sequences replaced by U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

}  // namespace kestrin::platform
