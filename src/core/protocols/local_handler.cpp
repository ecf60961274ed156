#include "core/protocols/local_handler.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/checksum.hpp"
#include "core/cut_path.hpp"
#include "core/sent_contents.hpp"
#include "platform/file_io.hpp"
#include "platform/file_status.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::protocols {
namespace {

using Fd = platform::UniqueFd;

// Writes all of `data`; interrupted writes are repeated.
TransferResult write_all(const Fd& fd, std::span<const std::byte> data) {
    while (!data.empty()) {
        auto n = platform::write_some(fd, data);
        if (!n) return std::unexpected(ProtocolError::io(n.error()));
        if (*n == 0) return std::unexpected(ProtocolError::io(std::string("failed to write whole buffer")));
        data = data.subspan(*n);
    }
    return {};
}

// Errors with which a file system turns the kernel copy down; the bytes then go
// through read and write instead.
bool kernel_copy_refused(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP ||
           err == EBADF || err == EPERM || err == ETXTBSY;
}

// The byte stream of one copy. The 8192-byte chunk is the unit of what can be
// seen: one throttle request per chunk before its bytes move, one progress report
// per chunk once its bytes were handed to the destination. The system calls
// underneath move many chunks at once.
class ChunkedCopy {
  public:
    ChunkedCopy(const Fd& in, const Fd& out, std::uint64_t total, const ProgressCallback& progress,
                BandwidthThrottle* throttle, std::stop_token stop)
        : in_(in),
          out_(out),
          total_(total),
          progress_(progress),
          throttle_(throttle),
          stop_(std::move(stop)) {}

    TransferResult run() {
        for (;;) {
            if (stop_.stop_requested()) return std::unexpected(transfer_stopped());
            const std::size_t step = throttle_      ? LocalHandler::kThrottledStep
                                     : kernel_copy_ ? kernel_step_
                                                    : LocalHandler::kIoBufferSize;
            // Past the expected end only a chunk is asked for: a source that grew.
            const std::uint64_t want =
                landed_ < total_ ? std::min<std::uint64_t>(step, total_ - landed_) : LocalHandler::kChunkSize;
            if (landed_ < total_ && !grant_until(landed_ + want)) return std::unexpected(transfer_stopped());
            auto moved = move(static_cast<std::size_t>(want));
            if (!moved) return std::unexpected(std::move(moved.error()));
            if (*moved == 0) break;
            landed_ += *moved;
            kernel_step_ = std::min(kernel_step_ * 2, LocalHandler::kKernelStep);
            if (!grant_until(landed_)) return std::unexpected(transfer_stopped());
            report_whole_chunks();
        }
        if (reported_ < landed_ && progress_) progress_(landed_, total_);
        return {};
    }

  private:
    // False when a stop request ended the throttle's wait.
    [[nodiscard]] bool grant_until(std::uint64_t end) {
        while (granted_ < end) {
            const auto chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(LocalHandler::kChunkSize, end - granted_));
            if (throttle_ != nullptr && !throttle_->acquire(chunk, stop_)) return false;
            granted_ += chunk;
        }
        return true;
    }

    void report_whole_chunks() {
        while (reported_ + LocalHandler::kChunkSize <= landed_) {
            reported_ += LocalHandler::kChunkSize;
            if (progress_) progress_(reported_, total_);
        }
    }

    // Moves up to `want` bytes; 0 at the end of the source.
    std::expected<std::size_t, ProtocolError> move(std::size_t want) {
        while (kernel_copy_) {
            auto n = platform::copy_range(in_, out_, want);
            if (n && *n > 0) return *n;
            // Some file systems give 0 for files whose data they cannot copy this way.
            if (n && (landed_ > 0 || total_ == 0)) return 0;
            if (!n && !kernel_copy_refused(n.error().value()))
                return std::unexpected(ProtocolError::io(n.error()));
            kernel_copy_ = false;
        }
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::byte[]>(LocalHandler::kIoBufferSize);
        want = std::min(want, LocalHandler::kIoBufferSize);
        auto got = platform::read_some(in_, std::span(buffer_.get(), want));
        if (!got) return std::unexpected(ProtocolError::io(got.error()));
        if (auto w = write_all(out_, std::span<const std::byte>(buffer_.get(), *got)); !w) {
            return std::unexpected(std::move(w.error()));
        }
        return *got;
    }

    const Fd& in_;
    const Fd& out_;
    std::uint64_t total_;
    const ProgressCallback& progress_;
    BandwidthThrottle* throttle_;
    std::stop_token stop_;
    std::uint64_t granted_ = 0;   // bytes asked of the throttle
    std::uint64_t landed_ = 0;    // bytes handed to the destination
    std::uint64_t reported_ = 0;  // bytes shown in progress reports
    bool kernel_copy_ = true;
    std::size_t kernel_step_ = LocalHandler::kIoBufferSize;
    std::unique_ptr<std::byte[]> buffer_;
};

// An existing destination keeps none of the bits its source lacks, before a byte of
// the source lands in it: a private file copied over a readable one stays private.
TransferResult narrow_to_source(const Fd& out, unsigned source_bits) {
    const auto status = platform::file_status(out);
    if (!status) return std::unexpected(ProtocolError::io(status.error()));
    const unsigned bits = status->permissions();
    if ((bits & ~source_bits) == 0) return {};
    if (auto set = platform::set_permissions(out, bits & source_bits); !set)
        return std::unexpected(ProtocolError::io(set.error()));
    return {};
}

// The folders a copy made on the way to its destination, removed again (those still empty,
// innermost first) unless kept: a copy refused before its destination was opened leaves
// nothing behind.
class MadeFolders {
  public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() {
        std::error_code ec;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) std::filesystem::remove(*it, ec);
    }
    void add(std::filesystem::path folder) { made_.push_back(std::move(folder)); }
    void keep() { made_.clear(); }

  private:
    std::vector<std::filesystem::path> made_;
};

// Makes the missing folders of the destination's path one by one, noting each it made.
TransferResult prepare_parent(const std::string& destination, MadeFolders& made) {
    const std::filesystem::path parent = std::filesystem::path(destination).parent_path();
    if (parent.empty()) return {};
    if (platform::file_status(parent)) return {};
    std::filesystem::path at;
    for (const auto& part : parent) {
        at /= part;
        if (platform::file_status(at)) continue;
        std::error_code ec;
        if (std::filesystem::create_directory(at, ec)) made.add(at);
        if (ec) return std::unexpected(ProtocolError::io(ec));
    }
    return {};
}

// A rewrite in place shows in the modification time, or, where its writer put that back, in
// the status-change time; but a chmod, a hard link added or removed, or a new version
// renamed over the source move the status-change time too, and leave the bytes that were
// opened as they were. So where only that moved the copy itself is read back and held
// against the source. A source that lost its name meanwhile was still copied whole, as it
// was opened. Lasting, as the other roads word a source that changed while it was sent.
TransferResult refuse_changed_local_source(const Fd& in, const platform::FileStatus& opened, const Fd& out,
                                           const std::string& source) {
    const auto read_back = [&]() -> std::expected<std::string, std::error_code> {
        const auto copy = platform::reopen_for_reading(out);
        if (!copy) return std::unexpected(copy.error());
        return digest_of_range(*copy, 0, opened.size);
    };
    const auto change = source_change(in, opened, SentRange{0, opened.size, read_back});
    if (!change) return std::unexpected(ProtocolError::io(change.error()));
    switch (*change) {
        case SourceChange::none:
            return {};
        case SourceChange::size:
        case SourceChange::rewritten:
            return std::unexpected(
                ProtocolError::transfer_failed("File changed while it was copied: " + source, ""));
        case SourceChange::contents:
            return std::unexpected(ProtocolError::transfer_failed(
                "File changed while it was copied, its contents but not its size or modification time: " +
                    source,
                ""));
    }
    return {};
}

}  // namespace

TransferResult LocalHandler::transfer(std::string_view source_text, std::string_view destination_text,
                                      const ProgressCallback& progress, BandwidthThrottle* throttle,
                                      std::stop_token stop) const {
    if (auto whole = refuse_cut_paths(source_text, destination_text); !whole) return whole;
    const std::string source(source_text);
    const std::string destination(destination_text);

    if (!platform::file_status(source)) return std::unexpected(ProtocolError::source_not_found(source));
    MadeFolders made;
    if (auto parent = prepare_parent(destination, made); !parent) return parent;

    // Opened without waiting and checked to be a regular file before anything reads it.
    auto in = open_source_file(source, source_links_);
    if (!in) return std::unexpected(std::move(in.error()));

    // Opening the destination truncates it; when it is the very file being read
    // (same path, "./x", a hard link) that would destroy the source. Refused early by
    // name where the destination exists, and for certain on the file the open reached
    // ("d/new/../x" resolves only once "d/new" is made), before a byte is cut.
    const auto in_st = platform::file_status(*in);
    if (!in_st) return std::unexpected(ProtocolError::io(in_st.error()));
    if (const auto dst_st = platform::file_status(destination); dst_st && in_st->same_file(*dst_st)) {
        return std::unexpected(ProtocolError::destination_invalid(source_itself_text(destination)));
    }
    // The file that was opened gives the total: a link swapped in after the look-up
    // above says nothing about it.
    const auto total = in_st->size;

    // A copy stopped before it began leaves the destination as it was.
    if (stop.stop_requested()) return std::unexpected(transfer_stopped());
    const auto check = [&](const platform::DestinationAt& at) -> std::optional<std::string> {
        if (at.opened != nullptr && at.opened->same_file(*in_st)) return source_itself_text(destination);
        return guard_.refusal(at, destination);
    };
    // A new destination gets the source's permission bits, as cp gives them: a
    // private file stays private where it lands. A FIFO or a device in its place is
    // refused without waiting for a reader.
    auto opened = open_destination_file(destination, in_st->permissions() & 0777, check);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Fd out = std::move(*opened);
    made.keep();
    if (auto narrowed = narrow_to_source(out, in_st->permissions()); !narrowed) return narrowed;
    platform::advise_sequential(*in);

    ChunkedCopy copy(*in, out, total, progress, throttle, std::move(stop));
    if (auto copied = copy.run(); !copied) return copied;

    const auto out_st = platform::file_status(out);
    if (!out_st) return std::unexpected(ProtocolError::io(out_st.error()));
    const auto written = out_st->size;
    if (written != total) {
        // Lasting: the byte counts are the agent's own figures, whatever digits they hold.
        return std::unexpected(
            ProtocolError::transfer_failed("File size mismatch: source " + std::to_string(total) +
                                               " bytes, destination " + std::to_string(written) + " bytes",
                                           ""));
    }
    if (auto whole = refuse_changed_local_source(*in, *in_st, out, source); !whole) return whole;
    if (out.close() != 0) return std::unexpected(ProtocolError::io(platform::last_os_error()));
    return {};
}

std::expected<std::string, ProtocolError> LocalHandler::calculate_checksum(std::string_view path,
                                                                           std::stop_token stop) const {
    return calculate_file_checksum(path, stop);
}

}  // namespace kestrin::core::protocols
