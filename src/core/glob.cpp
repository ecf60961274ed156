/*
 * Compiles a glob pattern into a flat list of tokens, with the sets' ranges kept in a separate
 * vector, and matches a text by stepping a set of automaton states over its code points. compile
 * splits the pattern into code points and calls add_token until the end. add_stars and add_bracket
 * consume multi-character constructs and return the index after them. matches supplies two state
 * buffers, and run keeps one flag byte for each token position plus one for the end. The text
 * matches when the end position is reached after its last code point.
 */
#include "core/glob.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>

#include "platform/utf8.hpp"

namespace kestrin::core {

namespace {

constexpr std::string_view kInvalidRange = "invalid range pattern";
constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";

std::string syntax_error(std::size_t pos, std::string_view message) {
    return fmt::format("Pattern syntax error near position {}: {}", pos, message);
}

bool is_ascii(char32_t c) {
    return c < 0x80;
}
char32_t ascii_lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// The pattern's characters: positions in error texts count these, not bytes.
std::vector<char32_t> glob_code_points(std::string_view pattern) {
    std::vector<char32_t> chars;
    chars.reserve(pattern.size());
    // A code point takes at least one byte, so the byte count is an upper bound for the
    // reservation.
    for (std::size_t pos = 0; pos < pattern.size();) chars.push_back(platform::next_code_point(pattern, pos));
    return chars;
}

// Index of the first "]" at or after `from`, or the end.
std::size_t closing_bracket(const std::vector<char32_t>& chars, std::size_t from) {
    // Returning chars.size() when there is no "]" is what add_bracket reads as an unclosed set.
    for (std::size_t k = from; k < chars.size(); ++k) {
        if (chars[k] == U']') return k;
    }
    return chars.size();
}

// State flags of the automaton: at a token, or inside a "**".
constexpr std::uint8_t kAt = 1;
// A state may carry both flags at once.
constexpr std::uint8_t kInside = 2;

}  // namespace

bool GlobPattern::is_separator(char32_t c) const noexcept {
    return c == U'/' || (options_.backslash_is_separator && c == U'\\');
}

bool GlobPattern::chars_eq(char32_t a, char32_t b) const noexcept {
    // With backslash separators, "/" and "\" match each other in either direction.
    if (options_.backslash_is_separator && is_separator(a) && is_separator(b)) return true;
    // Case folding applies to ASCII only, so "É" and "é" still differ.
    if (!options_.case_sensitive && is_ascii(a) && is_ascii(b)) return ascii_lower(a) == ascii_lower(b);
    return a == b;
}

bool GlobPattern::in_set(const Token& t, char32_t c) const noexcept {
    for (std::uint32_t i = t.set_begin; i < t.set_end; ++i) {
        const Range& r = ranges_[i];
        // A single character goes through chars_eq, so case and separator rules apply to it as
        // well.
        if (r.single) {
            if (chars_eq(c, r.lo)) return true;
            continue;
        }
        // Without case, a range ignores case only when both ends are letters.
        if (!options_.case_sensitive && is_ascii(c) && is_ascii(r.lo) && is_ascii(r.hi)) {
            const char32_t lo = ascii_lower(r.lo), hi = ascii_lower(r.hi);
            const bool letters = lo >= 'a' && lo <= 'z' && hi >= 'a' && hi <= 'z';
            const char32_t lc = ascii_lower(c);
            if (letters && lc >= lo && lc <= hi) return true;
        }
        // This raw comparison always applies, so [A-Z] matches "Q" in either case mode.
        if (c >= r.lo && c <= r.hi) return true;
    }
    return false;
}

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern, GlobOptions options) {
    GlobPattern g;
    g.text_ = std::string(pattern);
    g.options_ = options;

    // Error positions count indexes into these code points, not bytes.
    const std::vector<char32_t> chars = glob_code_points(pattern);
    std::size_t i = 0;
    while (i < chars.size()) {
        // Each step returns an index past i, so the loop ends.
        auto next = g.add_token(chars, i);
        if (!next) return std::unexpected(std::move(next.error()));
        i = *next;
    }
    return g;
}

std::expected<std::size_t, std::string> GlobPattern::add_token(const std::vector<char32_t>& chars,
                                                               std::size_t i) {
    const char32_t c = chars[i];
    if (c == U'*') return add_stars(chars, i);
    if (c == U'[') return add_bracket(chars, i);
    // Every code point other than "*", "[" and "?" matches itself, a backslash or a lone "]"
    // included.
    if (c == U'?') {
        tokens_.push_back(Token{Kind::AnyChar});
    } else {
        Token t{Kind::Char};
        t.ch = c;
        tokens_.push_back(t);
    }
    return i + 1;
}

std::expected<std::size_t, std::string> GlobPattern::add_stars(const std::vector<char32_t>& chars,
                                                               std::size_t first) {
    const std::size_t n = chars.size();
    std::size_t i = first;
    while (i < n && chars[i] == U'*') ++i;
    const std::size_t count = i - first;
    // The reported position is the third star: "a***" fails at position 3.
    if (count > 2) return std::unexpected(syntax_error(first + 2, kWildcards));
    if (count == 1) {
        tokens_.push_back(Token{Kind::Star});
        return i;
    }
    // "**" must stand alone between separators or at either end.
    if (first != 0 && !is_separator(chars[first - 1])) {
        return std::unexpected(syntax_error(first - 1, kRecursive));
    }
    if (i < n) {
        // "**b" fails at position 2, the character after the stars.
        if (!is_separator(chars[i])) return std::unexpected(syntax_error(i, kRecursive));
        ++i;  // the separator belongs to the "**"
    }
    if (tokens_.empty() || tokens_.back().kind != Kind::RecursiveStar) {
        tokens_.push_back(Token{Kind::RecursiveStar});
    }
    return i;
}

std::expected<std::size_t, std::string> GlobPattern::add_bracket(const std::vector<char32_t>& chars,
                                                                 std::size_t open) {
    const std::size_t n = chars.size();
    // "[!" needs at least one character before the closing "]", and
    // so does "[": a "]" right after the opening belongs to the set.
    if (open + 1 < n && chars[open + 1] == U'!') {
        const std::size_t close = open + 3 <= n ? closing_bracket(chars, open + 3) : n;
        if (open + 4 > n || close == n) return std::unexpected(syntax_error(open, kInvalidRange));
        add_set(Kind::NotSet, chars, open + 2, close);
        return close + 1;
    }
    // "[]]" is the set {"]"}, while "[]" and "[a" fail as invalid ranges.
    const std::size_t close = open + 2 <= n ? closing_bracket(chars, open + 2) : n;
    if (open + 3 > n || close == n) return std::unexpected(syntax_error(open, kInvalidRange));
    add_set(Kind::Set, chars, open + 1, close);
    return close + 1;
}

void GlobPattern::add_set(Kind kind, const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
    Token t{kind};
    // A set token holds only indexes into the shared ranges_ vector.
    t.set_begin = static_cast<std::uint32_t>(ranges_.size());
    for (std::size_t k = from; k < to;) {
        // A range needs a character after the "-" inside the set, so in "[a-]" and "[-a]" the "-"
        // stands for itself.
        if (k + 2 < to && chars[k + 1] == U'-') {
            ranges_.push_back(Range{chars[k], chars[k + 2], false});
            k += 3;
        } else {
            ranges_.push_back(Range{chars[k], chars[k], true});
            k += 1;
        }
    }
    t.set_end = static_cast<std::uint32_t>(ranges_.size());
    tokens_.push_back(t);
}

bool GlobPattern::matches(std::string_view text) const {
    const std::size_t states = tokens_.size() + 1;
    constexpr std::size_t kInline = 128;
    // Up to 127 tokens use a 256-byte stack array split into two halves. Larger patterns use the
    // heap.
    if (states <= kInline) {
        std::array<std::uint8_t, 2 * kInline> buf;
        return run(text, buf.data(), buf.data() + kInline);
    }
    auto buf = std::make_unique<std::uint8_t[]>(2 * states);
    return run(text, buf.get(), buf.get() + states);
}

bool GlobPattern::run(std::string_view text, std::uint8_t* at, std::uint8_t* next) const {
    const std::size_t m = tokens_.size();
    const bool literal_sep = options_.require_literal_separator;
    // Stars match the empty run: being at one means being past it as well.
    auto close = [&](std::uint8_t* s) {
        for (std::size_t i = 0; i < m; ++i) {
            if ((s[i] & kAt) && (tokens_[i].kind == Kind::Star || tokens_[i].kind == Kind::RecursiveStar)) {
                s[i + 1] |= kAt;
            }
        }
    };
    // The m+1 entries include the end position, whose kAt flag means a match.
    std::memset(at, 0, m + 1);
    at[0] = kAt;
    close(at);

    for (std::size_t pos = 0; pos < text.size();) {
        // next_code_point advances pos past the code point it decodes.
        const char32_t c = platform::next_code_point(text, pos);
        const bool sep = is_separator(c);
        std::memset(next, 0, m + 1);
        bool alive = false;
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint8_t s = at[i];
            if (s == 0) continue;
            const Token& t = tokens_[i];
            if (s & kAt) {
                switch (t.kind) {
                    case Kind::Char:
                        if (chars_eq(c, t.ch)) next[i + 1] |= kAt;
                        break;
                    case Kind::AnyChar:
                        // With require_literal_separator, "?" fails on "/".
                        if (!(literal_sep && sep)) next[i + 1] |= kAt;
                        break;
                    case Kind::Set:
                    case Kind::NotSet:
                        if (!(literal_sep && sep) && in_set(t, c) == (t.kind == Kind::Set))
                            next[i + 1] |= kAt;
                        break;
                    case Kind::Star:
                        // The star stays at its own position while consuming the character. The
                        // following close also moves the state past it.
                        if (!(literal_sep && sep)) next[i] |= kAt;
                        break;
                    case Kind::RecursiveStar:
                        // A "**" consumes any character, separators included, by moving into the
                        // inside state.
                        next[i] |= kInside;
                        if (sep) next[i + 1] |= kAt;
                        break;
                }
            }
            // Inside a "**" the next token may follow only a separator.
            if (s & kInside) {
                // The inside state persists across characters until the text ends or the states
                // die out.
                next[i] |= kInside;
                if (sep) next[i + 1] |= kAt;
            }
        }
        close(next);
        for (std::size_t i = 0; i <= m && !alive; ++i) alive = next[i] != 0;
        // Matching stops as soon as no state survives: "abc" against "x..." ends after the first
        // character.
        if (!alive) return false;
        std::swap(at, next);
    }
    // A "**" may also take the rest of the text.
    for (std::size_t i = 0; i < m; ++i) {
        if (at[i] & kInside) at[i + 1] |= kAt;
    }
    close(at);
    return (at[m] & kAt) != 0;
}

}  // namespace kestrin::core
