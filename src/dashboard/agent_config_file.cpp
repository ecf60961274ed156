#include "dashboard/agent_config_file.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <optional>
#include <sstream>
#include <utility>

namespace kestrin::dashboard {
namespace {

template <typename T>
std::string streamed(const T& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// How a found value is shown in the type error.
std::string describe(const toml::node& n) {
    if (auto v = n.as_integer()) return fmt::format("integer `{}`", v->get());
    if (auto v = n.as_floating_point()) return fmt::format("floating point `{}`", streamed(*v));
    if (auto v = n.as_boolean()) return fmt::format("boolean `{}`", v->get());
    if (auto v = n.as_date()) return fmt::format("date `{}`", streamed(*v));
    if (auto v = n.as_time()) return fmt::format("time `{}`", streamed(*v));
    if (auto v = n.as_date_time()) return fmt::format("date-time `{}`", streamed(*v));
    if (n.is_array()) return "sequence";
    return "map";
}

// Skips the string that starts at `i` (a quote); returns the index just past it, or the end.
std::size_t skip_string(std::string_view text, std::size_t i) {
    const char quote = text[i];
    const bool multiline = text.substr(i, 3) == std::string(3, quote);
    const std::string_view close = multiline ? text.substr(i, 3) : text.substr(i, 1);
    for (std::size_t j = i + close.size(); j < text.size(); ++j) {
        if (quote == '"' && text[j] == '\\') {
            ++j;
            continue;
        }
        if (!multiline && text[j] == '\n') return j;  // an unclosed one-line string: the parser says so
        if (text.substr(j, close.size()) == close) return j + close.size();
    }
    return text.size();
}

// The reader descends once per part of a dotted key and once per open array or inline table, on
// the stack: a file that nests deeper than any configuration would is refused before it is read.
// Counts outside strings and comments: the dots of one key (they run up to its "=", or the end of
// a table header; a key never spans lines, and values end at a comma) and the brackets and braces
// open at once.
std::optional<std::string> too_deep(std::string_view text) {
    std::size_t dots = 0;
    std::size_t open = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            i = skip_string(text, i);
            continue;
        }
        if (c == '#') {
            const auto nl = text.find('\n', i);
            i = nl == std::string_view::npos ? text.size() : nl;
            continue;
        }
        if (c == '\n' || c == '=' || c == ',' || c == '{' || c == '[') dots = 0;
        if (c == '.') ++dots;
        if (c == '[' || c == '{') ++open;
        if ((c == ']' || c == '}') && open > 0) --open;
        if (dots > AgentConfigFile::kMaxNesting || open > AgentConfigFile::kMaxNesting) {
            return fmt::format("nesting deeper than {} levels", AgentConfigFile::kMaxNesting);
        }
        ++i;
    }
    return std::nullopt;
}

}  // namespace

std::expected<AgentConfigFile, std::string> AgentConfigFile::from_toml(std::string_view text) {
    if (auto deep = too_deep(text)) return std::unexpected(std::move(*deep));
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                                           e.source().begin.column));
    }

    // The two fields in document order, so that the first wrong one is the one reported.
    std::pair<const char*, std::optional<std::string> AgentConfigFile::*> fields[] = {
        {"dashboard_url", &AgentConfigFile::dashboard_url},
        {"api_key", &AgentConfigFile::api_key},
    };
    const auto position = [&root](const char* key) {
        const toml::node* n = root.get(key);
        return n ? std::pair(n->source().begin.line, n->source().begin.column)
                 : std::pair(toml::source_index{0}, toml::source_index{0});
    };
    if (position(fields[1].first) < position(fields[0].first)) std::swap(fields[0], fields[1]);

    AgentConfigFile file;
    for (const auto& [key, member] : fields) {
        const toml::node* n = root.get(key);
        if (!n) continue;
        if (const auto* s = n->as_string()) {
            file.*member = s->get();
            continue;
        }
        const auto& where = n->source().begin;
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string for key `{}` at line {}, column {}",
                        describe(*n), key, where.line, where.column));
    }
    return file;
}

}  // namespace kestrin::dashboard
