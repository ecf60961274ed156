#pragma once
// config.toml as the desktop program reads it: two optional texts at the document's root.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::dashboard {

struct AgentConfigFile {
    // The deepest nesting read: parts of one dotted key, arrays and inline tables open at once.
    static constexpr std::size_t kMaxNesting = 128;

    std::optional<std::string> dashboard_url{};
    std::optional<std::string> api_key{};

    // Reads the whole text of the file (nothing from disk, no defaults). Any TOML string form
    // counts; a value of another type, a syntax error or a key given twice fails the whole
    // reading, and so does nesting deeper than kMaxNesting. Other keys and tables are skipped, and so are the
    // two keys inside a table.
    [[nodiscard]] static std::expected<AgentConfigFile, std::string> from_toml(std::string_view text);

    friend bool operator==(const AgentConfigFile&, const AgentConfigFile&) = default;
};

}  // namespace kestrin::dashboard
