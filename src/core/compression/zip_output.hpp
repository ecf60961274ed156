#pragma once
// The archive file as libzip writes it: straight into a descriptor the caller holds
// (and keeps locked), instead of a temporary file beside it renamed over it at the
// end. A killed run then leaves one file, the archive, still telling it was ours.
#include <zip.h>

#include "platform/unique_fd.hpp"

namespace kestrin::core::compression::detail {

// A writable libzip source over the empty regular file `fd`, which must outlive it.
// Null, with `error` set, when libzip cannot make one.
[[nodiscard]] zip_source_t* archive_output_source(const platform::UniqueFd& fd, zip_error_t* error);

}  // namespace kestrin::core::compression::detail
