#include "triggers/template.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>

#include "fixtures/sandbox.hpp"
#include "platform/time.hpp"

namespace kestrin::triggers {
namespace {

using namespace std::chrono;

// Sets TZ for the object's lifetime and makes the C library read it.
class ScopedTz {
  public:
    explicit ScopedTz(const std::string& tz) : env_(std::in_place, "TZ", tz) { tzset(); }
    ~ScopedTz() {
        env_.reset();
        tzset();
    }

  private:
    std::optional<kestrin::testing::ScopedEnv> env_;
};

// 23:30:05 UTC on 13 December 2026 is already 14 December in Central Europe.
system_clock::time_point fixed_now() {
    return *platform::parse_rfc3339("2026-12-13T23:30:05Z");
}

class TemplateTest : public ::testing::Test {
  protected:
    ScopedTz tz{"CET-1"};
    TemplateEngine engine{"agent-7", fixed_now};

    std::string render(std::string_view tpl, const std::filesystem::path& path = "/in/report.csv",
                       std::string_view key = "k") {
        return engine.render(tpl, path, "Invoices", key);
    }
};

struct Case {
    const char* tpl;
    const char* expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.tpl << '"';
}

class TemplateTable : public TemplateTest, public ::testing::WithParamInterface<Case> {};

// Every case runs on a fresh engine: the first rendering of the key, sequence number 1.
TEST_P(TemplateTable, RendersAtTheFirstRenderingOfItsKey) {
    EXPECT_EQ(render(GetParam().tpl), GetParam().expected) << GetParam().tpl;
}

INSTANTIATE_TEST_SUITE_P(
    Placeholders, TemplateTable,
    ::testing::Values(Case{"{{basename}}_{{date(%Y%m%d)}}.{{extension}}", "report_20261214.csv"},
                      Case{"{{parentdir}}/{{filename}}", "in/report.csv"},
                      Case{"/out/{{trigger.name}}/{{agent.name}}/{{filename}}",
                           "/out/Invoices/agent-7/report.csv"},
                      Case{"{{filename}}{{filename}}", "report.csvreport.csv"}, Case{"{{seq}}", "1"},
                      Case{"{{seq}}-{{seq(10)}}", "1-10"},
                      Case{"plain text, no braces", "plain text, no braces"}, Case{"", ""},
                      // Anything else in double braces is copied.
                      Case{"{{filname}}", "{{filname}}"}, Case{"{{ filename }}", "{{ filename }}"},
                      Case{"{{FILENAME}}", "{{FILENAME}}"}, Case{"{{}}", "{{}}"},
                      Case{"{{filename}", "{{filename}"}, Case{"{filename}}", "{filename}}"}));

INSTANTIATE_TEST_SUITE_P(
    DateTime, TemplateTable,
    ::testing::Values(Case{"{{datetime(%Y-%m-%d %H:%M:%S)}}", "2026-12-14 00:30:05"},
                      Case{"{{date(%d.%m.%y)}}", "14.12.26"}, Case{"{{time(%H%M%S)}}", "003005"},
                      Case{"{{datetime(%Y)}}{{date(%m)}}{{time(%d)}}", "20261214"},
                      Case{"{{date(%A %j)}}", "Monday 348"}, Case{"{{date(%Z %z)}}", "CET +0100"},
                      Case{"{{date(%H)}}h{{date(%H)}}", "00h00"}, Case{"{{datetime()}}", ""},
                      Case{"{{date(100%%)}}", "100%"}, Case{"{{date(no conversions)}}", "no conversions"},
                      // What strftime does not know is copied as written.
                      Case{"{{date(%)}}", "%"}, Case{"{{date(%Y%)}}", "2026%"}, Case{"{{date(%Q)}}", "%Q"},
                      // Absurd widths give nothing rather than megabytes.
                      Case{"{{date(%99999Y)}}", ""},
                      // Without its ")}}" a function stays, and so does every later one of its kind.
                      Case{"{{date(%Y", "{{date(%Y"}, Case{"{{date(%Y)}} {{date(%Y", "2026 {{date(%Y"},
                      Case{"{{date(%Y)} {{time(%H)}}", "2026)} {{time(00"},
                      Case{"{{datetime(%Y", "{{datetime(%Y"},
                      // Each opening takes the first ")}}" after it; the date pass comes first.
                      Case{"{{date(a{{time(%H)}}b)}}", "a00b"}));

INSTANTIATE_TEST_SUITE_P(
    Sequence, TemplateTable,
    ::testing::Values(Case{"{{seq(100)}}", "100"}, Case{"{{seq(+5)}}", "5"}, Case{"{{seq(007)}}", "7"},
                      Case{"{{seq(0)}}", "0"}, Case{"{{seq(18446744073709551615)}}", "18446744073709551615"},
                      Case{"{{seq()}}", "{{seq()}}"}, Case{"{{seq(-1)}}", "{{seq(-1)}}"},
                      Case{"{{seq(x)}}", "{{seq(x)}}"}, Case{"{{seq(+)}}", "{{seq(+)}}"},
                      Case{"{{seq(-)}}", "{{seq(-)}}"}, Case{"{{seq(1 )}}", "{{seq(1 )}}"},
                      Case{"{{seq(++1)}}", "{{seq(++1)}}"},
                      Case{"{{seq(18446744073709551616)}}", "{{seq(18446744073709551616)}}"},
                      // An invalid N stops the pass: later sequence functions stay too.
                      Case{"{{seq(x)}}-{{seq(5)}}", "{{seq(x)}}-{{seq(5)}}"},
                      Case{"{{seq(5)}}-{{seq(x)}}-{{seq(6)}}", "5-{{seq(x)}}-{{seq(6)}}"},
                      Case{"{{seq(5}}", "{{seq(5}}"}, Case{"{{seq(5)}}{{seq}}", "51"}));

INSTANTIATE_TEST_SUITE_P(
    Filters, TemplateTable,
    ::testing::Values(
        Case{"{{ABC|lower}}", "abc"}, Case{"{{abc|upper}}", "ABC"},
        Case{"{{a-b|replace(\"-\",\"_\")}}", "a_b"}, Case{"{{x|replace}}", "x"},
        Case{"{{a.b.c|replace(\".\",\"/\")}}", "a/b/c"}, Case{"{{aXa|replace(\"a\",\"\")}}", "X"},
        Case{"{{abc|replace(\"\",\"-\")}}", "-a-b-c-"},
        // An empty text to find occurs before every character (not byte) and at the end.
        Case{"{{\xc3\xa9t\xc3\xa9|replace(\"\",\"_\")}}", "_\xc3\xa9_t_\xc3\xa9_"},
        Case{"{{|replace(\"\",\"_\")}}", "_"}, Case{"{{x|upper()}}", "X"},
        Case{"{{aaa|replace(\"aa\",\"b\")}}", "ba"},
        // Full Unicode case mapping.
        Case{"{{stra\u00dfe|upper}}", "STRASSE"}, Case{"{{\u00c9COLE|lower}}", "\u00e9cole"},
        Case{"{{\u039f\u0394\u039f\u03a3|lower}}", "\u03bf\u03b4\u03bf\u03c2"},
        // An operand naming a placeholder stands for its value.
        Case{"{{filename|upper}}", "REPORT.CSV"}, Case{"{{basename|replace(\"r\",\"R\")}}", "RepoRt"},
        Case{"{{trigger.name|lower}}", "invoices"}, Case{"{{agent.name|upper}}", "AGENT-7"},
        Case{"{{extension|upper}}", "CSV"}, Case{"{{parentdir|upper}}", "IN"}, Case{"{{seq|upper}}", "1"},
        Case{"/out/{{filename|upper}}/{{filename}}", "/out/REPORT.CSV/report.csv"},
        // Filters that give no result stay, and the rest is still processed.
        Case{"{{x|replace(\"a\")}}", "{{x|replace(\"a\")}}"},
        Case{"{{x|replace(\"a\", \"b\")}}", "{{x|replace(\"a\", \"b\")}}"},
        Case{"{{x|replace(\"a\",\"b\",\"c\")}}", "{{x|replace(\"a\",\"b\",\"c\")}}"},
        Case{"{{x|replace()}}", "{{x|replace()}}"}, Case{"{{x|bogus}}", "{{x|bogus}}"},
        Case{"{{x|bogus}}{{y|upper}}", "{{x|bogus}}Y"}, Case{"{{x|Upper}}", "{{x|Upper}}"},
        Case{"{{x| upper}}", "{{x| upper}}"}, Case{"{{x|}}", "{{x|}}"},
        // Unterminated forms and a "|" with no "{{" before it end the filter stage.
        Case{"{{x|upper", "{{x|upper"}, Case{"{{x|upper} {{y|lower}}", "{{x|upper} {{y|lower}}"},
        Case{"a|b {{x|upper}}", "a|b {{x|upper}}"},
        // The expression runs from the last "{{" before the "|" to the first "}}" after it.
        Case{"{{{{x|upper}}|lower}}", "x"}, Case{"{{a {{b|upper}}", "{{a B"},
        Case{"{{date(%Y)}}-{{filename|upper}}", "2026-REPORT.CSV"}));

struct PathCase {
    const char* path;
    const char* parts;  // filename;basename;extension;parentdir
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class TemplatePaths : public TemplateTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(TemplatePaths, SplitsTheSourcePath) {
    EXPECT_EQ(render("{{filename}};{{basename}};{{extension}};{{parentdir}}", GetParam().path),
              GetParam().parts)
        << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TemplatePaths,
    ::testing::Values(PathCase{"/in/report.csv", "report.csv;report;csv;in"},
                      PathCase{"/data/archive.tar.gz", "archive.tar.gz;archive.tar;gz;data"},
                      PathCase{"/home/u/.profile", ".profile;.profile;;u"},
                      PathCase{"/x/README", "README;README;;x"}, PathCase{"/x/name.", "name.;name;;x"},
                      PathCase{"/x/...", "...;..;;x"}, PathCase{"/x/.a.b", ".a.b;.a;b;x"},
                      PathCase{"report.csv", "report.csv;report;csv;"},
                      PathCase{"/report.csv", "report.csv;report;csv;"}, PathCase{"/in/sub/", "sub;sub;;in"},
                      PathCase{"/in/./report.csv", "report.csv;report;csv;in"},
                      PathCase{"//in//report.csv", "report.csv;report;csv;in"},
                      PathCase{"/in/../report.csv", "report.csv;report;csv;"}, PathCase{"/in/..", ";;;in"},
                      PathCase{"", ";;;"}, PathCase{"/", ";;;"},
                      // Parts that are not valid UTF-8 are empty.
                      PathCase{"/in/bad\xff.csv", ";;;in"},
                      PathCase{"/bad\xc0\xaf"
                               "dir/ok.txt",
                               "ok.txt;ok;txt;"},
                      PathCase{"/\u00fcn\u00ef/\u00e7\u00f6d\u00e9.txt",
                               "\u00e7\u00f6d\u00e9.txt;\u00e7\u00f6d\u00e9;txt;\u00fcn\u00ef"},
                      // Only "/" separates on this system.
                      PathCase{"C:\\in\\report.csv", "C:\\in\\report.csv;C:\\in\\report;csv;"}));

TEST_F(TemplateTest, CountersArePerKeyAndCountEveryRendering) {
    EXPECT_EQ(render("{{seq}}", "/a", "t1"), "1");
    EXPECT_EQ(render("{{seq}}", "/a", "t1"), "2");
    EXPECT_EQ(render("{{seq}}", "/a", "t1"), "3");

    EXPECT_EQ(render("{{seq(100)}}", "/a", "t2"), "100");
    EXPECT_EQ(render("{{seq(100)}}", "/a", "t2"), "101");
    EXPECT_EQ(render("{{seq(100)}}", "/a", "t2"), "102");

    EXPECT_EQ(render("{{seq(+5)}}", "/a", "t3"), "5");

    // A rendering without any sequence placeholder still counts.
    EXPECT_EQ(render("plain", "/a", "t4"), "plain");
    EXPECT_EQ(render("{{seq}}/{{seq(10)}}", "/a", "t4"), "2/11");

    // Other keys are untouched; the first key goes on where it was.
    EXPECT_EQ(render("{{seq}}", "/a", "t1"), "4");
    EXPECT_EQ(render("{{seq}}", "/a", ""), "1");

    // The start plus the count is exact even past 64 bits.
    EXPECT_EQ(render("{{seq(18446744073709551615)}}", "/a", "t1"), "18446744073709551619");
}

TEST_F(TemplateTest, UuidIsEightHexDigitsSharedWithinOneRendering) {
    const std::regex twice("^([0-9a-f]{8})-\\1$");
    const std::string first = render("{{uuid}}-{{uuid}}");
    const std::string second = render("{{uuid}}-{{uuid}}");
    EXPECT_TRUE(std::regex_match(first, twice)) << first;
    EXPECT_TRUE(std::regex_match(second, twice)) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(render("{{uuid|upper}}").size(), 8U);
}

TEST(TemplateEngine, DateAndTimeAreTheMachinesLocalTime) {
    TemplateEngine engine("a", fixed_now);
    const std::string tpl = "{{datetime(%Y-%m-%d %H:%M %Z)}}";
    {
        ScopedTz tz("UTC0");
        EXPECT_EQ(engine.render(tpl, "/f", "t", "k"), "2026-12-13 23:30 UTC");
    }
    {
        ScopedTz tz("JST-9");
        EXPECT_EQ(engine.render(tpl, "/f", "t", "k"), "2026-12-14 08:30 JST");
    }
    {
        ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(engine.render(tpl, "/f", "t", "k"), "2026-12-13 18:30 EST");
    }
}

TEST(TemplateEngine, WithoutAClockUsesTheCurrentTime) {
    ScopedTz tz("UTC0");
    TemplateEngine engine("a");
    const std::time_t before = std::time(nullptr);
    const std::string year = engine.render("{{date(%Y)}}", "/f", "t", "k");
    std::tm tm{};
    gmtime_r(&before, &tm);
    EXPECT_EQ(year, std::to_string(tm.tm_year + 1900));
}

// Outputs that rebuild the text they were expanded from, and the like.
TEST_F(TemplateTest, InputsThatCouldLoopEnd) {
    const Case cases[] = {
        {"{{date({{date()}})}}", ""},
        // The opening is only completed once the first function is gone.
        {"{{date({{da)}}te(%Y)}}", "2026"},
        {"{{date({{seq(7)}})}}", "7"},
        {"{{seq({{seq(1)}})}}", "{{seq({{seq(1)}})}}"},
        {"{{a|replace(\"a\",\"{{a|upper}}\")}}", "{{a|upper\")}}"},
        {"{{x|replace(\"x\",\"|x}}\")}}|upper}}", "|x\")}}|upper}}"},
        {"{{|lower}}{{|upper}}", ""},
        {"||||}}}}{{{{", "||||}}}}{{{{"},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.tpl, "/in/report.csv", c.tpl), c.expected) << c.tpl;
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Every step of a rendering stays within 1 MiB, however the template multiplies its values.
TEST_F(TemplateTest, NoStepGrowsTheTextPastItsCap) {
    constexpr std::size_t kCap = std::size_t{1} << 20;
    const std::string long_name(64 * 1024, 'n');
    const std::string nul_format = repeated(std::string_view("%c\0", 3), 200000);
    struct Amplifier {
        std::string label;
        std::string tpl;
        std::string trigger_name;
    };
    const std::vector<Amplifier> cases = {
        {"trigger name 4096 times", repeated("{{trigger.name}}", 4096), long_name},
        {"agent name and file name", repeated("{{filename}}{{agent.name}}{{trigger.name}}", 2000), long_name},
        {"empty text replaced", "{{" + std::string(300000, 'x') + "|replace(\"\",\"yyyy\")}}", "t"},
        {"one format of many pieces", "{{date(" + nul_format + ")}}", "t"},
        {"filter of a long value", repeated("{{trigger.name|upper}}", 64), long_name},
    };
    for (const auto& c : cases) {
        const std::string out = engine.render(c.tpl, "/in/report.csv", c.trigger_name, "k");
        EXPECT_LE(out.size(), kCap) << c.label;
    }
    // Values are expanded up to the last one that fits with the unexpanded rest: 15 names of
    // 64 KiB and 4081 placeholders of 16 bytes.
    const std::string out = engine.render(repeated("{{trigger.name}}", 4096), "/f", long_name, "k");
    EXPECT_EQ(out, repeated(long_name, 15) + repeated("{{trigger.name}}", 4096 - 15));
}

TEST_F(TemplateTest, RandomTemplatesAlwaysEnd) {
    const char* tokens[] = {"{{",      "}}",       "|",       "(",       ")",           ")}}",
                            "\"",      "\",\"",    "{{date(", "{{time(", "{{datetime(", "{{seq(",
                            "%",       "%Y",       "%99",     "x",       "upper",       "lower",
                            "replace", "filename", "seq",     "{{seq}}", "{{uuid}}",    "{{filename}}"};
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(tokens) - 1);
    std::uniform_int_distribution<int> length(1, 60);
    for (int i = 0; i < 3000; ++i) {
        std::string tpl;
        for (int n = length(rng); n > 0; --n) tpl += tokens[pick(rng)];
        const std::string out = render(tpl);
        EXPECT_LE(out.size(), std::size_t{2} << 20) << tpl;
    }
}

}  // namespace
}  // namespace kestrin::triggers
