#pragma once
// The tests a changed file passes before a trigger fires for it: the file-name
// pattern and the trigger's exclusion patterns.
#include <optional>
#include <string_view>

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

}  // namespace kestrin::triggers
