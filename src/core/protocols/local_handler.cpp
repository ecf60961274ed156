#include "core/protocols/local_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/checksum.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::protocols {
namespace {

using Fd = platform::UniqueFd;

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Writes all of `data`; interrupted writes are repeated.
TransferResult write_all(int fd, const std::byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ProtocolError::io(last_error()));
        }
        if (n == 0) return std::unexpected(ProtocolError::io(std::string("failed to write whole buffer")));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

TransferResult LocalHandler::transfer(std::string_view source_text, std::string_view destination_text,
                                      const ProgressCallback& progress, BandwidthThrottle* throttle) const {
    const std::string source(source_text);
    const std::string destination(destination_text);

    struct stat src_st {};
    if (::stat(source.c_str(), &src_st) != 0) return std::unexpected(ProtocolError::source_not_found(source));
    if (::stat(source.c_str(), &src_st) != 0) return std::unexpected(ProtocolError::io(last_error()));
    const auto total = static_cast<std::uint64_t>(src_st.st_size);

    const std::filesystem::path parent = std::filesystem::path(destination).parent_path();
    if (!parent.empty()) {
        struct stat parent_st {};
        if (::stat(parent.c_str(), &parent_st) != 0) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) return std::unexpected(ProtocolError::io(ec));
        }
    }

    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return std::unexpected(ProtocolError::io(last_error()));

    // Opening the destination truncates it; when it is the very file being read
    // (same path, "./x", a hard link) that would destroy the source, so refuse
    // before anything is opened for writing.
    struct stat in_st {};
    struct stat dst_st {};
    if (::fstat(in.get(), &in_st) == 0 && ::stat(destination.c_str(), &dst_st) == 0 &&
        in_st.st_dev == dst_st.st_dev && in_st.st_ino == dst_st.st_ino) {
        return std::unexpected(
            ProtocolError::destination_invalid(destination + " is the source file itself"));
    }

    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) return std::unexpected(ProtocolError::io(last_error()));
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // One bounded buffer for the reads and writes underneath; the 8192-byte chunk
    // stays the unit of throttle requests and progress reports.
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kIoBufferSize);
    std::uint64_t transferred = 0;
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.get(), kIoBufferSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ProtocolError::io(last_error()));
        }
        if (got == 0) break;
        const auto n = static_cast<std::size_t>(got);
        for (std::size_t offset = 0; offset < n; offset += kChunkSize) {
            const std::size_t chunk = std::min(kChunkSize, n - offset);
            if (throttle != nullptr) throttle->acquire(chunk);
            transferred += chunk;
            if (progress) progress(transferred, total);
        }
        if (auto w = write_all(out.get(), buffer.get(), n); !w) return w;
    }

    struct stat out_st {};
    if (::fstat(out.get(), &out_st) != 0) return std::unexpected(ProtocolError::io(last_error()));
    if (out.close() != 0) return std::unexpected(ProtocolError::io(last_error()));
    const auto written = static_cast<std::uint64_t>(out_st.st_size);
    if (written != total) {
        return std::unexpected(ProtocolError::transfer_failed("File size mismatch: source " +
                                                              std::to_string(total) + " bytes, destination " +
                                                              std::to_string(written) + " bytes"));
    }
    return {};
}

std::expected<std::string, ProtocolError> LocalHandler::calculate_checksum(std::string_view path) const {
    return calculate_file_checksum(path);
}

}  // namespace kestrin::core::protocols
