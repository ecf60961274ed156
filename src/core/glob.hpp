#pragma once
// Shell-style glob patterns matched against whole texts.
//
//   ?       any one character
//   *       any run of characters (separators included unless
//           `require_literal_separator`)
//   **      a path component of its own: nothing, any run of components with
//           their separators, or the rest of the text
//   [set]   one character of the set ("a-z" ranges; a "]" first belongs to
//           the set; a "-" first or last stands for itself)
//   [!set]  one character outside the set
//
// Matching simulates the pattern's automaton over the text, so its cost is
// bounded by text length times pattern length, whatever the pattern.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::core {

struct GlobOptions {
    bool case_sensitive = true;
    // When set, "*", "?" and sets never match a separator.
    bool require_literal_separator = false;
    // When set, "\" is a separator as well as "/", and the two match each other.
    bool backslash_is_separator = false;
};

class GlobPattern {
  public:
    // Fails with "Pattern syntax error near position {}: {}" (position in
    // characters) and one of "invalid range pattern", "wildcards are either
    // regular `*` or recursive `**`", "recursive wildcards must form a single
    // path component".
    [[nodiscard]] static std::expected<GlobPattern, std::string> compile(std::string_view pattern,
                                                                         GlobOptions options = {});

    // True when the whole text matches. Invalid UTF-8 in the text counts as
    // U+FFFD, one per maximal invalid sequence.
    [[nodiscard]] bool matches(std::string_view text) const;

    [[nodiscard]] const std::string& as_str() const noexcept { return text_; }

  private:
    enum class Kind : std::uint8_t { Char, AnyChar, Set, NotSet, Star, RecursiveStar };
    struct Token {
        Kind kind;
        char32_t ch = 0;              // Char
        std::uint32_t set_begin = 0;  // Set, NotSet: ranges_[set_begin, set_end)
        std::uint32_t set_end = 0;
    };
    struct Range {
        char32_t lo, hi;
        bool single;  // written as one character, not as a range
    };

    GlobPattern() = default;
    [[nodiscard]] bool is_separator(char32_t c) const noexcept;
    [[nodiscard]] bool chars_eq(char32_t a, char32_t b) const noexcept;
    [[nodiscard]] bool in_set(const Token& t, char32_t c) const noexcept;
    [[nodiscard]] bool run(std::string_view text, std::uint8_t* at, std::uint8_t* next) const;

    // Steps of compile: each adds the tokens of what starts at the index given and
    // returns the index after it.
    [[nodiscard]] std::expected<std::size_t, std::string> add_token(const std::vector<char32_t>& chars,
                                                                    std::size_t i);
    [[nodiscard]] std::expected<std::size_t, std::string> add_stars(const std::vector<char32_t>& chars,
                                                                    std::size_t first);
    [[nodiscard]] std::expected<std::size_t, std::string> add_bracket(const std::vector<char32_t>& chars,
                                                                      std::size_t open);
    // A set token over the characters [from, to), "a-z" ranges included.
    void add_set(Kind kind, const std::vector<char32_t>& chars, std::size_t from, std::size_t to);

    std::string text_;
    GlobOptions options_;
    std::vector<Token> tokens_;
    std::vector<Range> ranges_;
};

}  // namespace kestrin::core
