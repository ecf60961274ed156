#include "triggers/template.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace kestrin::triggers {

namespace {

// A rendered text never grows past this, at any step: a template that would (through
// wide date-time fields, long values repeated, or replacements feeding each other)
// keeps the unexpanded rest.
constexpr std::size_t kMaxRenderedSize = std::size_t{1} << 20;
// Upper bound for the output of one date-time format.
constexpr std::size_t kMaxFormattedSize = std::size_t{1} << 16;

// ---- path parts ---------------------------------------------------------

struct PathParts {
    std::string file_name;
    std::string base_name;
    std::string extension;
    std::string parent_folder;
};

// The normal components of a path: empty ones (repeated or trailing "/") and "."
// do not count; ".." does, and names nothing.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

std::string name_text(std::string_view name) {
    if (name.empty() || name == ".." || !platform::is_valid_utf8(name)) return {};
    return std::string(name);
}

PathParts path_parts(const std::filesystem::path& source) {
    const std::vector<std::string_view> parts = components(source.native());
    PathParts p;
    if (!parts.empty()) {
        p.file_name = name_text(parts.back());
        if (parts.size() >= 2) p.parent_folder = name_text(parts[parts.size() - 2]);
    }
    // A dot that opens the name (".profile") does not start an extension.
    const auto dot = p.file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        p.base_name = p.file_name;
    } else {
        p.base_name = p.file_name.substr(0, dot);
        p.extension = p.file_name.substr(dot + 1);
    }
    return p;
}

// ---- date and time --------------------------------------------------------

// One piece of a format (no NUL inside) through strftime. A trailing marker makes
// every output non-empty, so 0 from strftime only ever means "buffer too small".
std::string strftime_piece(const std::tm& tm, std::string_view piece) {
    std::string format(piece);
    format.push_back('\x01');
    std::string buffer;
    for (std::size_t cap = 256 + 4 * format.size();; cap *= 2) {
        if (cap > kMaxFormattedSize) cap = kMaxFormattedSize;
        buffer.resize(cap);
        const std::size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &tm);
        if (n > 0) {
            buffer.resize(n - 1);
            return buffer;
        }
        // Only absurd field widths ("%99999Y") get here; such a format gives nothing.
        if (cap == kMaxFormattedSize) return {};
    }
}

// Conversions follow the C library's strftime; one it does not know is copied
// as written (a lone "%" at the end stays "%").
// Nothing when the output would pass the rendering cap.
std::optional<std::string> format_time(const std::tm& tm, std::string_view format) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto nul = format.find('\0', start);
        out += strftime_piece(tm, format.substr(start, nul == std::string_view::npos ? nul : nul - start));
        if (out.size() > kMaxRenderedSize) return std::nullopt;
        if (nul == std::string_view::npos) return out;
        out.push_back('\0');
        start = nul + 1;
    }
}

// ---- sequence numbers -----------------------------------------------------

// An optional "+" and decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_start(std::string_view n) {
    if (!n.empty() && n.front() == '+') n.remove_prefix(1);
    if (n.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// a + b in decimal, exact even past 64 bits.
std::string sum_text(std::uint64_t a, std::uint64_t b) {
    std::uint64_t low = a + b;
    const bool carry = low < a;
    if (!carry) return std::to_string(low);
    // 2^64 + low, digit by digit.
    constexpr std::string_view two_64 = "18446744073709551616";
    const std::string l = std::to_string(low);
    std::string out(two_64.size(), '0');
    int c = 0;
    for (std::size_t i = 0; i < two_64.size(); ++i) {
        const std::size_t ia = two_64.size() - 1 - i;
        const int da = two_64[ia] - '0';
        const int db = i < l.size() ? l[l.size() - 1 - i] - '0' : 0;
        const int d = da + db + c;
        out[ia] = static_cast<char>('0' + d % 10);
        c = d / 10;
    }
    if (c != 0) out.insert(out.begin(), static_cast<char>('0' + c));
    return out;
}

// ---- text helpers ---------------------------------------------------------

// Every non-overlapping occurrence, left to right; the inserted text is not searched again.
// An empty `from` occurs before every character and at the end ("ab" -> "_a_b_"). The result
// stays within `cap`: once the next replacement would pass it, the rest stays as it is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to,
                        std::size_t cap = kMaxRenderedSize) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t hit = 0;
        if (from.empty()) {
            hit = pos;
        } else {
            hit = text.find(from, pos);
            if (hit == std::string_view::npos) break;
        }
        // The size if the rest stayed as it is after this replacement.
        const std::size_t size_after =
            out.size() + (hit - pos) + to.size() + (text.size() - hit - from.size());
        if (size_after > cap) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
        if (from.empty()) {
            if (pos == text.size()) return out;
            // Step over one whole character, so a replacement never splits one.
            std::size_t next = pos;
            (void)platform::next_code_point(text, next);
            out.append(text.substr(pos, next - pos));
            pos = next;
        }
    }
    out.append(text.substr(pos));
    return out;
}

void replace_all_in_place(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) != std::string::npos) text = replace_all(text, from, to);
}

enum class Case { lower, upper };

// Full Unicode case mapping, independent of any language's special rules.
std::string change_case(std::string_view text, Case c) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    if (c == Case::lower) {
        u.toLower(icu::Locale::getRoot());
    } else {
        u.toUpper(icu::Locale::getRoot());
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Expands one kind of function ("{{date(" F ")}}") from the start of the text again
// after every replacement. `produce` gives the replacement, or nothing to stop the pass.
template <typename Produce>
void expand_functions(std::string& text, std::string_view opening, Produce produce) {
    constexpr std::string_view closing = ")}}";
    // A replacement can only complete an opening that reaches into it, so the search
    // may restart a little before the replaced text instead of at the very start.
    std::size_t from = 0;
    // Every genuine expansion uses up text of the template; the budget only stops
    // outputs that keep rebuilding an opening.
    std::size_t budget = text.size() + 1;
    while (budget-- > 0 && text.size() <= kMaxRenderedSize) {
        const auto start = text.find(opening, from);
        if (start == std::string::npos) return;
        const auto end = text.find(closing, start);
        if (end == std::string::npos) return;
        const std::string_view argument =
            std::string_view(text).substr(start + opening.size(), end - start - opening.size());
        const std::optional<std::string> replacement = produce(argument);
        if (!replacement) return;
        if (text.size() - (end + closing.size() - start) + replacement->size() > kMaxRenderedSize) return;
        text.replace(start, end + closing.size() - start, *replacement);
        from = start >= opening.size() - 1 ? start - (opening.size() - 1) : 0;
    }
}

struct Values {
    PathParts path;
    std::string uuid;
    std::string seq;
    std::string_view trigger_name;
    std::string_view agent_name;

    // The value a placeholder name stands for, if it is one.
    [[nodiscard]] std::optional<std::string_view> named(std::string_view name) const {
        if (name == "filename") return path.file_name;
        if (name == "basename") return path.base_name;
        if (name == "extension") return path.extension;
        if (name == "parentdir") return path.parent_folder;
        if (name == "uuid") return uuid;
        if (name == "seq") return seq;
        if (name == "trigger.name") return trigger_name;
        if (name == "agent.name") return agent_name;
        return std::nullopt;
    }
};

// The result of one filter on its operand, or nothing when the filter is unknown
// or its arguments do not fit.
std::optional<std::string> apply_filter(std::string_view operand, std::string_view filter) {
    std::string_view name = filter;
    std::optional<std::string_view> arguments;
    if (const auto paren = filter.find('('); paren != std::string_view::npos) {
        name = filter.substr(0, paren);
        const std::string_view rest = filter.substr(paren + 1);
        arguments = rest.substr(0, rest.find(')'));
    }
    if (name == "lower") return change_case(operand, Case::lower);
    if (name == "upper") return change_case(operand, Case::upper);
    if (name != "replace") return std::nullopt;
    if (!arguments) return std::string(operand);

    constexpr std::string_view separator = "\",\"";
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        const auto hit = arguments->find(separator, pos);
        parts.push_back(arguments->substr(pos, hit == std::string_view::npos ? hit : hit - pos));
        if (hit == std::string_view::npos) break;
        pos = hit + separator.size();
    }
    if (parts.size() != 2) return std::nullopt;
    std::string_view find = parts[0];
    std::string_view with = parts[1];
    while (!find.empty() && find.front() == '"') find.remove_prefix(1);
    while (!with.empty() && with.back() == '"') with.remove_suffix(1);
    return replace_all(operand, find, with);
}

void apply_filters(std::string& text, const Values& values) {
    // The search goes on after each handled expression; the "|" characters after
    // that point only ever get fewer, so this ends.
    std::size_t resume = 0;
    while (true) {
        const auto bar = text.find('|', resume);
        if (bar == std::string::npos) return;
        const auto close = text.find("}}", bar);
        if (close == std::string::npos) return;
        if (bar < 2) return;
        const auto open = text.rfind("{{", bar - 2);
        if (open == std::string::npos) return;

        const std::size_t end = close + 2;
        const std::string expression = text.substr(open, end - open);
        const std::string_view operand_text = std::string_view(text).substr(open + 2, bar - open - 2);
        const std::string_view filter = std::string_view(text).substr(bar + 1, close - bar - 1);
        // An operand naming a placeholder stands for its value: {{filename|upper}}.
        const std::string_view operand = values.named(operand_text).value_or(operand_text);

        std::optional<std::string> result = apply_filter(operand, filter);
        if (result && text.size() - expression.size() + result->size() <= kMaxRenderedSize) {
            const auto first = text.find(expression);  // at or before `open`
            text.replace(first, expression.size(), *result);
            resume = end - expression.size() + result->size();
        } else {
            resume = end;
        }
    }
}

}  // namespace

TemplateEngine::TemplateEngine(std::string agent_name, Clock clock)
    : agent_name_(std::move(agent_name)), clock_(std::move(clock)) {}

std::string TemplateEngine::render(std::string_view template_text, const std::filesystem::path& source_path,
                                   std::string_view trigger_name, std::string_view counter_key) {
    std::string text(template_text);

    Values values{
        path_parts(source_path), platform::Uuid::new_v4().short_string(), {}, trigger_name, agent_name_};
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    const std::time_t now_t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&now_t, &local);

    auto counter = counters_.find(counter_key);
    if (counter == counters_.end()) counter = counters_.emplace(std::string(counter_key), 0).first;
    const std::uint64_t old_count = counter->second;
    if (counter->second != std::numeric_limits<std::uint64_t>::max()) ++counter->second;
    values.seq = std::to_string(counter->second);

    const auto format_now = [&](std::string_view format) -> std::optional<std::string> {
        return format_time(local, format);
    };
    expand_functions(text, "{{datetime(", format_now);
    expand_functions(text, "{{date(", format_now);
    expand_functions(text, "{{time(", format_now);
    expand_functions(text, "{{seq(", [&](std::string_view n) -> std::optional<std::string> {
        const auto start = parse_start(n);
        if (!start) return std::nullopt;
        return sum_text(*start, old_count);
    });

    for (std::string_view name :
         {"filename", "basename", "extension", "parentdir", "uuid", "seq", "trigger.name", "agent.name"}) {
        const std::string placeholder = "{{" + std::string(name) + "}}";
        replace_all_in_place(text, placeholder, *values.named(name));
    }

    apply_filters(text, values);
    return text;
}

}  // namespace kestrin::triggers
