#pragma once
// A job's exclusion patterns: which source paths are not transferred.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/glob.hpp"

namespace kestrin::core {

class ExclusionList {
  public:
    // Compiles the texts in order. Blank texts, comments ("#..."), a lone "!"
    // and "!#..." are skipped silently; a text that is not a valid glob is
    // skipped with one WARN line. Never fails.
    [[nodiscard]] static ExclusionList from_patterns(std::span<const std::string> patterns);

    // True when the last pattern that matches the whole path text is not a
    // negated one. Counts every true answer.
    [[nodiscard]] bool is_excluded(const std::filesystem::path& path);

    // How many calls of is_excluded answered true.
    [[nodiscard]] std::uint64_t excluded_count() const noexcept { return excluded_count_; }

    // The number of patterns that compiled.
    [[nodiscard]] std::size_t size() const noexcept { return patterns_.size(); }
    [[nodiscard]] bool empty() const noexcept { return patterns_.empty(); }

  private:
    struct Entry {
        GlobPattern glob;
        bool negated;
    };
    std::vector<Entry> patterns_;
    std::uint64_t excluded_count_ = 0;
};

// The stored form of a pattern list (the jobs' and the triggers' exclusion columns):
// a compact JSON array of strings; text that is not UTF-8 is written with
// replacement characters.
[[nodiscard]] std::string exclusion_patterns_json(std::span<const std::string> patterns);

// The list a stored text holds; none when it is not a JSON array of strings or
// nests too deep to read.
[[nodiscard]] std::optional<std::vector<std::string>> parse_exclusion_patterns(std::string_view text);

}  // namespace kestrin::core
