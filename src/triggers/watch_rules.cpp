#include "triggers/watch_rules.hpp"

#include <string>

#include "core/glob.hpp"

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
        glob = literal_glob(base);
        glob += text;
    } else if (text.starts_with('*')) {
        glob = text;
    } else {
        glob = "*";
        glob += text;
    }

    core::GlobOptions options;
    options.case_sensitive = false;
    options.require_literal_separator = anchored;
    options.backslash_is_separator = true;
    auto compiled = core::GlobPattern::compile(glob, options);
    if (!compiled) return std::nullopt;
    // A file is never a folder: a folder-only pattern matches nothing, so only
    // its negation excludes.
    if (folders_only) return negated;
    return compiled->matches(path) != negated;
}

}  // namespace kestrin::triggers
