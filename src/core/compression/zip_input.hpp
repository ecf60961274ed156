#pragma once
// The archive file as libzip reads it: positioned reads through one buffer from a
// descriptor it owns, instead of a stdio stream that moves the file position for
// every entry it opens.
#include <zip.h>

#include <cstdint>

#include "platform/unique_fd.hpp"

namespace kestrin::core::compression::detail {

// A readable, seekable libzip source over the regular file `fd` of `size` bytes, which it
// owns from now on (closed when the source is freed, or at once when none can be made).
// Null, with `error` set, when libzip cannot make one.
[[nodiscard]] zip_source_t* archive_input_source(platform::UniqueFd fd, std::uint64_t size,
                                                 zip_error_t* error);

}  // namespace kestrin::core::compression::detail
