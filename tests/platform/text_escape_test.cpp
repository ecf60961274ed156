/*
 * Checks the text escaper under four EscapeStyle settings. Each row of the first table goes
 * through append_escaped, needs_escape and quoted_escaped, so all three must agree on one escaped
 * form. The second table gives append_escaped an output limit and checks that it takes whole
 * characters and reports how many input bytes it used.
 */
#include "platform/text_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::platform {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr EscapeStyle kBare{};
// The sv suffix keeps the trailing NUL in short_forms. A plain literal, as in kUpper below, ends
// at the first NUL, which is why NUL has no short form there.
constexpr EscapeStyle kQuoting{.short_forms = "\n\r\t\0"sv, .quote_and_backslash = true};
constexpr EscapeStyle kUpper{.short_forms = "\b\t\n\f\r", .controls = ControlForm::u4_upper};
// With c1_controls set, the two-byte UTF-8 forms of U+0080 to U+009F are escaped in braced form,
// as the cases show. A lone or invalid lead byte is left as it is.
constexpr EscapeStyle kBytes{.short_forms = "\n", .controls = ControlForm::x2_lower, .c1_controls = true};

TEST(TextEscape, EachStyleWritesItsForms) {
    const struct {
        const char* name;
        const EscapeStyle& style;
        std::string text, want;
    } cases[] = {
        {"bare: nothing to do", kBare, "plain \"text\" \\ caf\xc3\xa9", "plain \"text\" \\ caf\xc3\xa9"},
        {"bare: every control braced", kBare, "a\nb\0c\x7f"s, R"(a\u{a}b\u{0}c\u{7f})"},
        {"bare: a C1 control stays", kBare, "\xc2\x9b[1m", "\xc2\x9b[1m"},
        {"quoting: quotes and backslashes", kQuoting, R"(say "hi" \ bye)", R"(say \"hi\" \\ bye)"},
        {"quoting: its short forms", kQuoting, "\n\r\t\0"s, R"(\n\r\t\0)"},
        {"quoting: the rest braced", kQuoting, "\b\f\x1b\x1f", R"(\u{8}\u{c}\u{1b}\u{1f})"},
        {"upper: short forms", kUpper, "\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {"upper: NUL has no short form here", kUpper, "\0\x1b\x7f"s, R"(\u0000\u001B\u007F)"},
        {"upper: quotes stay", kUpper, R"("\")", R"("\")"},
        {"bytes: two hex digits", kBytes, "\n\r\x1b\x7f", R"(\n\x0d\x1b\x7f)"},
        {"bytes: C1 controls", kBytes, "\xc2\x80-\xc2\x9f", R"(\u{80}-\u{9f})"},
        {"bytes: other two-byte characters stay", kBytes, "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"bytes: a lone C2 at the end stays", kBytes, "end\xc2", "end\xc2"},
        {"bytes: invalid bytes stay", kBytes, "\xff\x80", "\xff\x80"},
    };
    for (const auto& c : cases) {
        std::string out = ">";
        // The return value is the number of input bytes consumed. With no limit this is the whole
        // text, including any NULs kept by the s suffix.
        EXPECT_EQ(append_escaped(out, c.text, c.style), c.text.size()) << c.name;
        EXPECT_EQ(out, ">" + c.want) << c.name;
        // Escaping is needed exactly when it changes the text.
        EXPECT_EQ(needs_escape(c.text, c.style), c.want != c.text) << c.name;
        EXPECT_EQ(quoted_escaped(c.text, c.style), "\"" + c.want + "\"") << c.name;
    }
}

TEST(TextEscape, StopsAtTheFirstCharacterPastTheLimit) {
    const struct {
        const char* name;
        std::string text;
        std::size_t max_out;
        std::size_t taken;
        std::string want;
    } cases[] = {
        {"limit not reached", "abc", 10, 3, "abc"},
        {"limit reached at the end", "abc", 3, 3, "abc"},
        {"cut between characters", "abcdef", 3, 3, "abc"},
        {"an escape may pass the limit",
         "ab\x1b"
         "cd",
         3, 3, R"(ab\x1b)"},
        {"a character is never split", "ab\xc3\xa9z", 3, 4, "ab\xc3\xa9"},
        {"a C1 control counts as one character",
         "a\xc2\x9b"
         "b",
         2, 3, R"(a\u{9b})"},
        {"limit 0 takes nothing", "abc", 0, 0, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        // The cases all use kBytes, so a control becomes a six-byte escape such as \x1b that may
        // run past the limit.
        EXPECT_EQ(append_escaped(out, c.text, kBytes, c.max_out), c.taken) << c.name;
        EXPECT_EQ(out, c.want) << c.name;
    }
}

}  // namespace
}  // namespace kestrin::platform
