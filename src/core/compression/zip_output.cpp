#include "core/compression/zip_output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>
#include <system_error>
#include <vector>

#include "platform/file_io.hpp"

namespace kestrin::core::compression::detail {
namespace {

// Bytes are gathered in memory and written out with positioned writes: libzip writes
// each entry's header, its data, then goes back to fill the header in, in small pieces,
// which one write and one seek apiece would cost thousands of system calls for a folder
// of small files. The buffer holds the file's bytes from `buffer_at` on, as they are to be.
constexpr std::size_t kOutputBuffer = 1 << 20;

struct Output {
    const platform::UniqueFd& fd;
    zip_error_t error{};
    std::vector<std::byte> buffer{};
    std::uint64_t buffer_at = 0;  // where buffer[0] goes in the file
    std::uint64_t position = 0;   // where the next write goes
    std::uint64_t length = 0;     // the file's length once everything is written out
};

zip_int64_t os_failure(Output* out, int zip_code, const std::error_code& error) {
    zip_error_set(&out->error, zip_code, error.value());
    return -1;
}

bool flush(Output* out) {
    if (out->buffer.empty()) return true;
    if (auto written = platform::write_all_at(out->fd, out->buffer, out->buffer_at); !written) {
        zip_error_set(&out->error, ZIP_ER_WRITE, written.error().value());
        return false;
    }
    out->buffer.clear();
    return true;
}

zip_int64_t write_bytes(Output* out, const void* data, zip_uint64_t len) {
    const std::span bytes(static_cast<const std::byte*>(data), static_cast<std::size_t>(len));
    const bool fits = !out->buffer.empty() && out->position >= out->buffer_at &&
                      out->position <= out->buffer_at + out->buffer.size() &&
                      out->position + bytes.size() <= out->buffer_at + kOutputBuffer;
    if (!fits && !flush(out)) return -1;
    if (out->buffer.empty()) out->buffer_at = out->position;
    if (bytes.size() > kOutputBuffer) {
        if (auto written = platform::write_all_at(out->fd, bytes, out->position); !written)
            return os_failure(out, ZIP_ER_WRITE, written.error());
    } else {
        const auto at = static_cast<std::size_t>(out->position - out->buffer_at);
        if (at + bytes.size() > out->buffer.size()) {
            if (out->buffer.capacity() < kOutputBuffer) out->buffer.reserve(kOutputBuffer);
            out->buffer.resize(at + bytes.size());
        }
        std::copy(bytes.begin(), bytes.end(), out->buffer.begin() + static_cast<std::ptrdiff_t>(at));
    }
    out->position += bytes.size();
    out->length = std::max(out->length, out->position);
    return static_cast<zip_int64_t>(len);
}

zip_int64_t seek_write(Output* out, void* data, zip_uint64_t len) {
    auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &out->error);
    if (args == nullptr) return -1;
    std::int64_t from = 0;
    switch (args->whence) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            from = static_cast<std::int64_t>(out->position);
            break;
        case SEEK_END:
            from = static_cast<std::int64_t>(out->length);
            break;
        default:
            return os_failure(out, ZIP_ER_INVAL, std::make_error_code(std::errc::invalid_argument));
    }
    if (args->offset < -from)
        return os_failure(out, ZIP_ER_SEEK, std::make_error_code(std::errc::invalid_argument));
    out->position = static_cast<std::uint64_t>(from + args->offset);
    return 0;
}

// The file stays (its owner removes it); only its bytes go.
zip_int64_t start_anew(Output* out) {
    out->buffer.clear();
    out->position = 0;
    out->length = 0;
    if (auto cut = platform::truncate_file(out->fd, 0); !cut)
        return os_failure(out, ZIP_ER_WRITE, cut.error());
    return 0;
}

zip_int64_t output_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* out = static_cast<Output*>(state);
    switch (cmd) {
        // Reading: the archive is written anew (ZIP_TRUNCATE), so nothing of it is read.
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_SEEK:
            return 0;
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_TELL:
            return 0;
        case ZIP_SOURCE_COMMIT_WRITE:
            return flush(out) ? 0 : -1;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &out->error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = 0;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_BEGIN_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            return start_anew(out);
        case ZIP_SOURCE_WRITE:
            return write_bytes(out, data, len);
        case ZIP_SOURCE_SEEK_WRITE:
            return seek_write(out, data, len);
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(out->position);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&out->error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&out->error);
            delete out;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            zip_error_set(&out->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

}  // namespace

zip_source_t* archive_output_source(const platform::UniqueFd& fd, zip_error_t* error) {
    auto* out = new Output{fd};
    zip_error_init(&out->error);
    zip_source_t* src = zip_source_function_create(output_callback, out, error);
    if (src == nullptr) {
        zip_error_fini(&out->error);
        delete out;
    }
    return src;
}

}  // namespace kestrin::core::compression::detail
