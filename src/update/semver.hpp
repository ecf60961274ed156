#pragma once
// Semantic versions (major.minor.patch with optional pre-release and build parts).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrin::update {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release identifiers joined by '.', empty when none
    std::string build;  // build metadata, empty when none

    [[nodiscard]] static std::expected<Version, std::string> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const Version&, const Version&) = default;
};

}  // namespace kestrin::update
