/*
 * A producer thread reads the file into a ring of kBlocks blocks, each kBlockSize bytes, while
 * `read` copies out of the block at the head. The earlier bytes from `counted_from` are hashed
 * first, and every block is hashed before it is counted as filled, so the consumer only sees
 * hashed bytes. `sent` stops the producer, waits for it to end, and reports the range that was
 * handed out.
 */
#include "core/read_ahead.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_io.hpp"

namespace kestrin::core {

ReadAhead::ReadAhead(const platform::UniqueFd& fd, std::uint64_t counted_from, std::uint64_t from,
                     std::uint64_t length)
    : fd_(fd),
      counted_from_(std::min(counted_from, from)),
      from_(from),
      length_(length),
      producer_([this](std::stop_token stop) { produce(stop); }) {}

ReadAhead::~ReadAhead() {
    // The jthread member is declared last, so it is destroyed, and joined, first, before the
    // blocks and the mutex it uses go away.
    producer_.request_stop();
    changed_.notify_all();
}

void ReadAhead::finish_producing(std::optional<std::error_code> error) {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = error;
    changed_.notify_all();
}

void ReadAhead::produce(const std::stop_token& stop) {
    // If hashing the earlier bytes fails, no block is produced and `read` returns that error.
    if (auto counted = digest_.add_read(fd_, counted_from_, from_ - counted_from_, stop); !counted)
        return finish_producing(counted.error());
    std::size_t tail = 0;
    std::uint64_t at = from_;
    const std::uint64_t end = from_ + length_;
    while (at < end) {
        {
            std::unique_lock lock(mutex_);
            // At most four blocks, 4 MiB in all, are held ahead of the consumer.
            if (!changed_.wait(lock, stop, [&] { return filled_ < kBlocks; })) {
                // Stopped while there is no room: nothing more is wanted of it.
                ended_ = true;
                changed_.notify_all();
                return;
            }
        }
        // The slot at `tail` is free: the consumer only touches filled blocks.
        Block& block = blocks_[tail];
        if (!block.data) block.data = std::make_unique_for_overwrite<std::byte[]>(kBlockSize);
        // With `length` of 2.5 MiB, the blocks get 1 MiB, 1 MiB and then 0.5 MiB.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, end - at));
        std::size_t got = 0;
        while (got < want) {
            const auto n = platform::read_at(fd_, std::span(block.data.get() + got, want - got), at + got);
            if (!n) return finish_producing(n.error());
            if (*n == 0) break;
            got += *n;
        }
        if (got == 0) break;  // the file is shorter than measured: the sender sees its end
        // The block is hashed before it is published under the lock below.
        digest_.add(std::span<const std::byte>(block.data.get(), got));
        block.size = got;
        at += got;
        tail = (tail + 1) % kBlocks;
        const std::lock_guard lock(mutex_);
        produced_ += got;
        ++filled_;
        changed_.notify_all();
        // A short block means the file ended, so no further read is tried.
        if (got < want) break;
    }
    finish_producing(std::nullopt);
}

std::expected<std::size_t, std::error_code> ReadAhead::read(std::span<std::byte> buffer,
                                                            const std::stop_token& stop) {
    if (buffer.empty()) return 0;
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return filled_ > 0 || ended_; }))
        return std::unexpected(std::error_code(ECANCELED, std::generic_category()));
    // Buffered blocks are drained before an error or the end is reported.
    if (filled_ == 0) {
        if (error_) return std::unexpected(*error_);
        return 0;
    }
    Block& block = blocks_[head_];
    // The block stays filled until head_ moves on, so the producer does not write it while it is
    // being copied.
    lock.unlock();
    const std::size_t n = std::min(buffer.size(), block.size - at_);
    std::memcpy(buffer.data(), block.data.get() + at_, n);
    at_ += n;
    lock.lock();
    consumed_ += n;
    if (at_ == block.size) {
        at_ = 0;
        head_ = (head_ + 1) % kBlocks;
        --filled_;
        changed_.notify_all();
    }
    return n;
}

SentRange ReadAhead::sent() {
    // A reader still waiting for room ends now: what was handed out is all that was sent.
    producer_.request_stop();
    std::unique_lock lock(mutex_);
    // Every return path of produce sets ended_, so this wait always finishes.
    changed_.wait(lock, [&] { return ended_; });
    // With counted_from 0, from 100 and 50 bytes consumed, the length is 150.
    const std::uint64_t length = from_ - counted_from_ + consumed_;
    // The digest covers every produced byte, so it matches what was sent only when all of them
    // were handed out.
    if (error_ || consumed_ != produced_) {
        return SentRange{counted_from_, length, []() -> std::expected<std::string, std::error_code> {
                             return std::unexpected(std::error_code(EIO, std::generic_category()));
                         }};
    }
    return SentRange{
        counted_from_, length,
        [digest = digest_.finish()]() -> std::expected<std::string, std::error_code> { return digest; }};
}

}  // namespace kestrin::core
