#pragma once
// A large answer squeezed before it goes to the page: WebKit moves a resource of the app scheme
// in small chunks, each a round trip between the program and the page's process, so a list's
// text of tens of megabytes takes far longer to move than to squeeze (a list of transfers is
// squeezed to about a thirteenth, at the fastest level). The page undoes it with its own
// DecompressionStream("deflate"): the zlib format (RFC 1950).
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::desktop {

// `text` in the zlib format at the fastest level; none when it could not be made.
[[nodiscard]] std::optional<std::string> deflated_text(std::string_view text);

}  // namespace kestrin::desktop
