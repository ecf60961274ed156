/*
 * Feeds libzip an archive from a descriptor that is already open, through a source callback that
 * reads at explicit offsets and never at the descriptor's own position. archive_input_source hands
 * a heap-allocated Input to the callback, and from then on libzip owns it and frees it on
 * ZIP_SOURCE_FREE. Reads go through read_bytes, which serves small requests from one 64 KiB buffer
 * and passes large ones straight to the file. The length that is reported and that bounds every
 * read is the one given at creation, not one looked up again.
 */
#include "core/compression/zip_input.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "platform/file_io.hpp"

namespace kestrin::core::compression::detail {
namespace {

// libzip reads an entry's header and then its data in small pieces, and entries lie one
// after the other: one read of this size serves many of them.
constexpr std::size_t kInputBuffer = 1 << 16;

// State of one source: the length is fixed at creation, and position moves only by reads and
// seeks, so a seek from libzip costs no system call.
struct Input {
    platform::UniqueFd fd;
    std::uint64_t size = 0;
    zip_error_t error{};
    std::vector<std::byte> buffer{};
    std::uint64_t buffer_at = 0;  // where buffer[0] was read from
    std::uint64_t position = 0;   // where the next read starts
};

// Reads up to `want` bytes at the position, through the buffer: the number read, short
// only at the end of the file.
zip_int64_t read_bytes(Input* in, std::span<std::byte> want) {
    std::size_t done = 0;
    while (done < want.size() && in->position < in->size) {
        const bool buffered =
            in->position >= in->buffer_at && in->position < in->buffer_at + in->buffer.size();
        // A refill starts at the position, so the buffer never holds bytes before it. For example,
        // with buffer_at 0, 65536 bytes held and position 65000, a 1000-byte request copies 536
        // bytes, then refills at 65536 for the other 464.
        if (!buffered) {
            const std::size_t left = want.size() - done;
            if (left >= kInputBuffer) {  // a large read needs no copy through the buffer
                const auto n = platform::read_at(in->fd, want.subspan(done), in->position);
                if (!n) {
                    zip_error_set(&in->error, ZIP_ER_READ, n.error().value());
                    return -1;
                }
                // A file shorter than its recorded size ends the read short instead of looping.
                if (*n == 0) break;
                done += *n;
                in->position += *n;
                continue;
            }
            in->buffer.resize(kInputBuffer);
            const auto n = platform::read_at(in->fd, in->buffer, in->position);
            if (!n) {
                // Cleared so that nothing counts as buffered after a failed read.
                in->buffer.clear();
                zip_error_set(&in->error, ZIP_ER_READ, n.error().value());
                return -1;
            }
            in->buffer.resize(*n);
            in->buffer_at = in->position;
            if (*n == 0) break;
        }
        const auto from = static_cast<std::size_t>(in->position - in->buffer_at);
        const std::size_t n = std::min(want.size() - done, in->buffer.size() - from);
        std::copy_n(in->buffer.begin() + static_cast<std::ptrdiff_t>(from), n,
                    want.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
        in->position += n;
    }
    return static_cast<zip_int64_t>(done);
}

zip_int64_t input_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* in = static_cast<Input*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            in->position = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return read_bytes(in, std::span(static_cast<std::byte*>(data), static_cast<std::size_t>(len)));
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t at =
                zip_source_seek_compute_offset(in->position, in->size, data, len, &in->error);
            // libzip's helper refuses an offset before the start or past the size, and sets the
            // error.
            if (at < 0) return -1;
            in->position = static_cast<std::uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(in->position);
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &in->error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            // Only the size is reported, and it is the one taken at creation.
            st->size = in->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&in->error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&in->error);
            delete in;
            return 0;
        // No write commands are listed, so libzip uses the source for reading only.
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&in->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

}  // namespace

zip_source_t* archive_input_source(platform::UniqueFd fd, std::uint64_t size, zip_error_t* error) {
    auto* in = new Input{std::move(fd), size};
    zip_error_init(&in->error);
    zip_source_t* src = zip_source_function_create(input_callback, in, error);
    // Without a source nothing owns the state yet, so it is freed here; otherwise the callback
    // frees it on ZIP_SOURCE_FREE.
    if (src == nullptr) {
        zip_error_fini(&in->error);
        delete in;
    }
    return src;
}

}  // namespace kestrin::core::compression::detail
