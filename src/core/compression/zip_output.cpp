#include "core/compression/zip_output.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <system_error>

#include "platform/file_io.hpp"

namespace kestrin::core::compression::detail {
namespace {

struct Output {
    const platform::UniqueFd& fd;
    zip_error_t error{};
};

zip_int64_t os_failure(Output* out, int zip_code, const std::error_code& error) {
    zip_error_set(&out->error, zip_code, error.value());
    return -1;
}

zip_int64_t write_bytes(Output* out, const void* data, zip_uint64_t len) {
    std::span bytes(static_cast<const std::byte*>(data), static_cast<std::size_t>(len));
    while (!bytes.empty()) {
        const auto n = platform::write_some(out->fd, bytes);
        if (!n || *n == 0) {
            zip_error_set(&out->error, ZIP_ER_WRITE, n ? EIO : n.error().value());
            return -1;
        }
        bytes = bytes.subspan(*n);
    }
    return static_cast<zip_int64_t>(len);
}

// libzip names the origin of a seek as fseek does.
std::optional<platform::SeekFrom> seek_origin(int whence) {
    switch (whence) {
        case SEEK_SET:
            return platform::SeekFrom::start;
        case SEEK_CUR:
            return platform::SeekFrom::current;
        case SEEK_END:
            return platform::SeekFrom::end;
        default:
            return std::nullopt;
    }
}

zip_int64_t seek_write(Output* out, void* data, zip_uint64_t len) {
    auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &out->error);
    if (args == nullptr) return -1;
    const auto from = seek_origin(args->whence);
    if (!from) return os_failure(out, ZIP_ER_INVAL, std::make_error_code(std::errc::invalid_argument));
    if (auto at = platform::seek(out->fd, args->offset, *from); !at)
        return os_failure(out, ZIP_ER_SEEK, at.error());
    return 0;
}

zip_int64_t output_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* out = static_cast<Output*>(state);
    switch (cmd) {
        // Reading: the archive is written anew (ZIP_TRUNCATE), so nothing of it is read.
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_COMMIT_WRITE:
            return 0;
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_TELL:
            return 0;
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
            // The file stays (its owner removes it); only its bytes go.
            if (auto cut = platform::truncate_file(out->fd, 0); !cut)
                return os_failure(out, ZIP_ER_WRITE, cut.error());
            if (auto at = platform::seek(out->fd, 0, platform::SeekFrom::start); !at)
                return os_failure(out, ZIP_ER_SEEK, at.error());
            return 0;
        case ZIP_SOURCE_WRITE:
            return write_bytes(out, data, len);
        case ZIP_SOURCE_SEEK_WRITE:
            return seek_write(out, data, len);
        case ZIP_SOURCE_TELL_WRITE: {
            const auto at = platform::seek(out->fd, 0, platform::SeekFrom::current);
            if (!at) return os_failure(out, ZIP_ER_TELL, at.error());
            return static_cast<zip_int64_t>(*at);
        }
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
