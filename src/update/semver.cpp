/*
 * Parses semantic versions by peeling off build metadata after the first '+', then a pre-release
 * after the first '-' of what remains, then splitting the core on dots into three numbers. number
 * and identifiers enforce the digit, leading-zero and character rules, and split feeds both.
 * to_string rebuilds the text, so any text that parse accepts prints back unchanged.
 */
#include "update/semver.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <vector>

namespace kestrin::update {
namespace {

// Always yields at least one part: "" gives one empty part and "1..2" gives "1", "", "2". Callers
// rely on these empty parts to detect empty segments.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = s.find(sep, start);
        parts.push_back(
            s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        // The cast keeps a negative char from reaching isdigit, where it would be undefined.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
    if (s.empty()) return std::unexpected(fmt::format("empty string, expected a semver version ({})", what));
    if (!all_digits(s))
        return std::unexpected(fmt::format("unexpected character in {} version number", what));
    // "0" is accepted but "01" is refused.
    if (s.size() > 1 && s[0] == '0')
        return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars fails past 2^64-1, so "18446744073709551616" is reported as exceeding 64 bits.
    if (ec != std::errc{} || p != s.data() + s.size())
        return std::unexpected(fmt::format("value of {} version number exceeds 64 bits", what));
    return v;
}

std::expected<void, std::string> identifiers(std::string_view s, bool pre) {
    for (auto id : split(s, '.')) {
        if (id.empty())
            return std::unexpected(
                fmt::format("empty identifier segment in {}", pre ? "pre-release" : "build metadata"));
        for (char c : id) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return std::unexpected(fmt::format("unexpected character '{}' in {}", c,
                                                   pre ? "pre-release" : "build metadata"));
        }
        // Only all-digit pre-release identifiers are checked for a leading zero: "01" fails but
        // "0a" passes, and build metadata may hold "001".
        if (pre && all_digits(id) && id.size() > 1 && id[0] == '0')
            return std::unexpected("invalid leading zero in pre-release identifier");
    }
    return {};
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
    Version v;
    std::string_view core = text;
    // Splitting on '+' first keeps a '-' inside build metadata out of the pre-release: "1.0.0+b-7"
    // has no pre-release and build "b-7".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (auto r = identifiers(v.build, false); !r) return std::unexpected(r.error());
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (auto r = identifiers(v.pre, true); !r) return std::unexpected(r.error());
    }
    const auto parts = split(core, '.');
    // "1" reports the minor number missing and "1.2" the patch; "+x" is non-empty text with an
    // empty core, so it also gets the minor message.
    if (parts.size() < 3) {
        if (text.empty()) return std::unexpected("empty string, expected a semver version");
        return std::unexpected(fmt::format("unexpected end of input while parsing {} version number",
                                           parts.size() == 1 ? "minor" : "patch"));
    }
    if (parts.size() > 3) return std::unexpected("unexpected character '.' after patch version number");
    auto ma = number(parts[0], "major");
    if (!ma) return std::unexpected(ma.error());
    auto mi = number(parts[1], "minor");
    if (!mi) return std::unexpected(mi.error());
    auto pa = number(parts[2], "patch");
    if (!pa) return std::unexpected(pa.error());
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

std::string Version::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

}  // namespace kestrin::update
