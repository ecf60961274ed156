#include "dashboard/agent_config_file.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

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

}  // namespace

std::expected<AgentConfigFile, std::string> AgentConfigFile::from_toml(std::string_view text) {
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
