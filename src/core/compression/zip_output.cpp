#include "core/compression/zip_output.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "platform/file_io.hpp"

namespace kestrin::core::compression::detail {
namespace {

struct Output {
    const platform::UniqueFd& fd;
    zip_error_t error{};
};

zip_int64_t os_failure(Output* out, int zip_code) {
    zip_error_set(&out->error, zip_code, errno);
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

zip_int64_t seek_write(Output* out, void* data, zip_uint64_t len) {
    auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &out->error);
    if (args == nullptr) return -1;
    if (::lseek(out->fd.get(), static_cast<off_t>(args->offset), args->whence) < 0)
        return os_failure(out, ZIP_ER_SEEK);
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
            if (::ftruncate(out->fd.get(), 0) != 0) return os_failure(out, ZIP_ER_WRITE);
            if (::lseek(out->fd.get(), 0, SEEK_SET) < 0) return os_failure(out, ZIP_ER_SEEK);
            return 0;
        case ZIP_SOURCE_WRITE:
            return write_bytes(out, data, len);
        case ZIP_SOURCE_SEEK_WRITE:
            return seek_write(out, data, len);
        case ZIP_SOURCE_TELL_WRITE: {
            const off_t at = ::lseek(out->fd.get(), 0, SEEK_CUR);
            if (at < 0) return os_failure(out, ZIP_ER_TELL);
            return static_cast<zip_int64_t>(at);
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
