#pragma once
// Path text helpers shared by the ZIP writer and reader (internal to this folder).
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::core::compression::detail {

// The path text without trailing separators ("/" stays "/").
[[nodiscard]] std::string_view trim_trailing_separators(std::string_view path);

// Offset of the last name in a trimmed path text.
[[nodiscard]] std::size_t last_name_offset(std::string_view trimmed);

// Position of the dot that starts the extension of a last name; none for a name
// without a dot, a name whose only dot is its first character, "." and "..".
[[nodiscard]] std::optional<std::size_t> extension_dot(std::string_view name);

}  // namespace kestrin::core::compression::detail
