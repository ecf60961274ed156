#pragma once
// JSON text written by a JavaScript engine may escape a lone UTF-16 surrogate ("\ud800"), which
// no UTF-8 text can hold and which the JSON library refuses, failing the whole text. Such an
// escape is read as U+FFFD instead, the way invalid UTF-8 from outside is read everywhere else.
#include <cstddef>
#include <string>

namespace kestrin::platform {

// Rewrites, inside the strings of `text`, every `\uD800`-`\uDFFF` escape that is not one half of
// a high-low pair into `\ufffd` (the same length, so nothing else moves). The text need not be
// valid JSON otherwise. Returns how many were rewritten.
std::size_t replace_lone_surrogate_escapes(std::string& text);

}  // namespace kestrin::platform
