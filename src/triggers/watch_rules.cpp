/*
 * Decides which trigger handles a changed file. choose_trigger gathers the folders containing the
 * path, tries them deepest first, and within one folder takes the first enabled trigger whose glob
 * matches the file name and whose exclusion patterns spare the path; failing that it reports why.
 * Exclusion patterns follow ignore-file conventions: a trailing slash means folders only, a
 * remaining slash anchors the pattern to the file's folder, and a leading "!" negates it.
 */
#include "triggers/watch_rules.hpp"

#include <algorithm>
#include <string>

#include "core/glob.hpp"
#include "platform/fs_watcher.hpp"
#include "platform/utf8.hpp"

namespace kestrin::triggers {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The root is a folder's path, not a pattern: its wildcard characters are
// written as one-character sets so that they match only themselves.
std::string literal_glob(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '*':
                out += "[*]";
                break;
            case '?':
                out += "[?]";
                break;
            case '[':
                out += "[[]";
                break;
            case ']':
                out += "[]]";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

}  // namespace

bool name_matches(std::string_view glob_pattern, std::string_view file_name) {
    auto glob = core::GlobPattern::compile(glob_pattern);
    // A glob that fails to compile matches no name.
    return glob && glob->matches(file_name);
}

std::optional<bool> pattern_excludes(std::string_view pattern, std::string_view root, std::string_view path) {
    std::string_view text = pattern;
    const bool folders_only = text.ends_with('/');
    if (folders_only) text.remove_suffix(1);
    const bool anchored = text.find('/') != std::string_view::npos;
    const bool negated = text.starts_with('!');
    if (negated) {
        text.remove_prefix(1);
        while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    }

    std::string glob;
    if (anchored) {
        std::string_view base = root;
        if (base.ends_with('/')) base.remove_suffix(1);
        // For example, root "/data/in/" and pattern "/a.log" give "/data/in/a.log", with any
        // wildcard characters in the root made literal.
        glob = literal_glob(base);
        glob += text;
    } else if (text.starts_with('*')) {
        glob = text;
    } else {
        // An unanchored pattern such as "a.log" becomes "*a.log", matching any path that ends with
        // it.
        glob = "*";
        glob += text;
    }

    core::GlobOptions options;
    options.case_sensitive = false;
    // Only anchored patterns keep "*" from crossing a separator; backslash counts as a separator
    // either way.
    options.require_literal_separator = anchored;
    options.backslash_is_separator = true;
    auto compiled = core::GlobPattern::compile(glob, options);
    if (!compiled) return std::nullopt;
    // A file is never a folder: a folder-only pattern matches nothing, so only
    // its negation excludes.
    if (folders_only) return negated;
    // Negation flips the match: "!*.log" excludes every path not ending in ".log", in any letter
    // case.
    return compiled->matches(path) != negated;
}

bool is_excluded(const Trigger& trigger, const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    const std::string root = parent.empty() ? std::string("/") : platform::display_path(parent);
    const std::string shown = platform::display_path(path);
    return std::ranges::any_of(trigger.exclude_patterns, [&](const std::string& pattern) {
        // A pattern that does not compile excludes nothing.
        return pattern_excludes(pattern, root, shown).value_or(false);
    });
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Compares whole components, so "/a/b" contains "/a/b/c" and "/a/b" itself but not "/a/bc".
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return f == folder.end();
}

std::variant<ChosenTrigger, NoTrigger> choose_trigger(const TriggersByFolder& triggers,
                                                      const std::filesystem::path& path) {
    std::vector<const TriggersByFolder::value_type*> containing;
    for (const auto& entry : triggers) {
        if (is_within(path, entry.first)) containing.push_back(&entry);
    }
    // Deepest first; one folder's triggers keep their order.
    std::ranges::stable_sort(containing, [](const auto* a, const auto* b) {
        // Path length stands in for depth here; equal lengths keep the map's order thanks to the
        // stable sort.
        return a->first.native().size() > b->first.native().size();
    });
    const std::string name = path.filename().native();
    // An empty or non-UTF-8 name matches no trigger's glob.
    const bool usable_name = !name.empty() && platform::is_valid_utf8(name);
    NoTrigger why = NoTrigger::none_contains;
    for (const auto* entry : containing) {
        for (const auto& trigger : entry->second) {
            if (!trigger.enabled) continue;
            if (!usable_name || !name_matches(trigger.glob_pattern, name)) {
                // The reason only climbs: once excluded is seen, a later trigger's name mismatch
                // does not lower it back to no_name_match.
                if (why == NoTrigger::none_contains) why = NoTrigger::no_name_match;
                continue;
            }
            if (is_excluded(trigger, path)) {
                why = NoTrigger::excluded;
                continue;
            }
            return ChosenTrigger{entry->first, trigger};
        }
    }
    return why;
}

}  // namespace kestrin::triggers
