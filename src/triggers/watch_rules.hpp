#pragma once
// The tests a changed file passes before a trigger fires for it: the file-name
// pattern and the trigger's exclusion patterns.
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "triggers/trigger.hpp"

namespace kestrin::triggers {

// Whether `file_name` matches the trigger's `glob_pattern` ("?", "*", "[set]",
// "[!set]"), case-sensitive. A pattern that does not compile matches nothing.
[[nodiscard]] bool name_matches(std::string_view glob_pattern, std::string_view file_name);

// Whether one exclusion pattern excludes the file at `path`, with `root` (the
// file's folder) as the anchor of patterns that contain a "/". Nothing when the
// pattern does not compile; such a pattern is passed over.
//
//   "dir/"  applies to folders only, so never to a file (but "!dir/" excludes every file)
//   "a/b"   anchored: root + pattern; "*" and "?" stay within one folder
//   "!pat"  negated: excludes what does not match
//   "pat"   anywhere: "*pat" unless it starts with "*"; "" is "*"
//
// Matching ignores letter case and takes "/" and "\" as the same separator.
[[nodiscard]] std::optional<bool> pattern_excludes(std::string_view pattern, std::string_view root,
                                                   std::string_view path);

// Whether any of `trigger`'s exclusion patterns excludes the file at `path` (its folder as the
// root, "/" for a path without one; patterns that do not compile are passed over).
[[nodiscard]] bool is_excluded(const Trigger& trigger, const std::filesystem::path& path);

// True when `path` lies at or below `folder`, compared component by component ("/in" contains
// "/in/a.csv" but not "/inbox/a.csv").
[[nodiscard]] bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The active triggers by the canonical folder each one watches, in the order they were added.
using TriggersByFolder = std::map<std::filesystem::path, std::vector<Trigger>>;

struct ChosenTrigger {
    std::filesystem::path folder;
    Trigger trigger;
};
// Why no trigger was chosen: no enabled trigger's folder contains the path, none of them
// matches the file's name, or every one that matches excludes the file.
enum class NoTrigger { none_contains, no_name_match, excluded };

// The trigger that fires for the file at `path`: among the enabled triggers whose folder
// contains the path, whose name pattern matches the file's name and whose exclusions let it
// through, the one of the deepest folder, and of that folder the first added. Choosing among
// the matching triggers only lets several triggers share one folder by name.
[[nodiscard]] std::variant<ChosenTrigger, NoTrigger> choose_trigger(const TriggersByFolder& triggers,
                                                                    const std::filesystem::path& path);

}  // namespace kestrin::triggers
