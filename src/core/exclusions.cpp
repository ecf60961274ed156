/*
 * Builds an ExclusionList from pattern texts, decides which paths it excludes, and converts
 * pattern lists to and from their stored JSON form. from_patterns trims each text, drops blanks
 * and comments, and passes the rest to compile. compile turns a leading "!" into a negation flag
 * and hands the remainder to GlobPattern. is_excluded walks the compiled entries from last to
 * first, so the latest matching pattern decides, and it counts each excluding answer.
 */
#include "core/exclusions.hpp"

#include <fmt/format.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/json_depth.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/utf8.hpp"

namespace kestrin::core {

namespace {

constexpr std::string_view kLogTarget = log::target::kExclusions;

// This is the Unicode White_Space set, so a no-break space at either end is trimmed as well as an
// ASCII space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text) {
    // begin starts at the text's size to mark "not yet found". end is the byte after the last code
    // point that is not space. For "  a b ", begin is 2 and end is 5, giving "a b".
    std::size_t begin = text.size(), end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (!is_white_space(platform::next_code_point(text, pos))) {
            if (begin == text.size()) begin = start;
            end = pos;
        }
    }
    // For a text that is all white space, begin stays at the size and end stays 0, so the result
    // is empty.
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

struct Compiled {
    GlobPattern glob;
    bool negated;
};

// A pattern, or none for one that is skipped silently (a lone "!" or "!#..."), or
// the reason it is not a valid glob.
std::expected<std::optional<Compiled>, std::string> compile(std::string_view text) {
    bool negated = false;
    // "!*.log" becomes the glob "*.log" with negation. The remainder is not trimmed again, so "!
    // x" compiles " x".
    if (text.starts_with('!')) {
        negated = true;
        text.remove_prefix(1);
        if (text.empty() || text.starts_with('#')) return std::optional<Compiled>{};
    }
    auto glob = GlobPattern::compile(text);
    if (!glob) return std::unexpected(fmt::format("Invalid glob pattern '{}': {}", text, glob.error()));
    return std::optional<Compiled>(Compiled{std::move(*glob), negated});
}

}  // namespace

ExclusionList ExclusionList::from_patterns(std::span<const std::string> patterns) {
    ExclusionList list;
    for (const std::string& input : patterns) {
        const std::string_view text = trim(input);
        // The comment test runs after trimming, so "  # note" is skipped too.
        if (text.empty() || text.starts_with('#')) continue;
        auto compiled = compile(text);
        if (!compiled) {
            // The warning quotes the untrimmed input. The error text inside it quotes the glob
            // without its "!".
            log::get(kLogTarget)->warn("Invalid exclusion pattern '{}': {}", input, compiled.error());
            continue;
        }
        if (*compiled) list.patterns_.push_back(Entry{std::move((*compiled)->glob), (*compiled)->negated});
    }
    return list;
}

bool ExclusionList::is_excluded(const std::filesystem::path& path) {
    // The matcher reads invalid UTF-8 as U+FFFD itself, so the native text is
    // matched as it is. The last matching pattern decides.
    const std::string& text = path.native();
    bool excluded = false;
    // With ["*.tmp", "!keep.tmp"], "keep.tmp" first meets the negated entry and is kept, while
    // "a.tmp" matches only "*.tmp" and is excluded. A path that no pattern matches is not
    // excluded.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->glob.matches(text)) {
            excluded = !it->negated;
            break;
        }
    }
    if (excluded) ++excluded_count_;
    return excluded;
}

std::string exclusion_patterns_json(std::span<const std::string> patterns) {
    auto array = nlohmann::json::array();
    for (const std::string& pattern : patterns) array.push_back(pattern);
    // An indent of -1 gives compact output. The replace handler writes U+FFFD for invalid UTF-8
    // instead of throwing.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<std::string>> parse_exclusion_patterns(std::string_view text) {
    // The depth is checked before parsing, so input nested too deep never reaches the parser.
    if (platform::json_depth_error(text)) return std::nullopt;
    // With exceptions off, malformed JSON yields a discarded value instead of throwing.
    const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        // A single element that is not a string rejects the whole list.
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

}  // namespace kestrin::core
