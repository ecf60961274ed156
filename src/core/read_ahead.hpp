#pragma once
// A source read ahead of its sender on a thread of its own, which also keeps the digest of
// every byte it hands out: the sender only copies bytes that were read and hashed already, so
// that the digest of what was sent costs an upload none of its pace (SHA-256 runs at about
// the speed of a loopback upload, and in line it would halve it).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "core/sent_contents.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core {

class ReadAhead {
  public:
    static constexpr std::size_t kBlockSize = 1 << 20;
    static constexpr std::size_t kBlocks = 4;

    // Reads `length` bytes of `fd` from `from` on (its position left alone). The digest starts
    // at `counted_from` (at most `from`): the bytes before `from` that an earlier attempt sent
    // are read and counted first, as the file holds them now. `fd` outlives this object.
    ReadAhead(const platform::UniqueFd& fd, std::uint64_t counted_from, std::uint64_t from,
              std::uint64_t length);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Copies the next bytes into the front of `buffer`: how many, 0 once `length` bytes were
    // handed out or the file ended before; the read's error; ECANCELED once `stop` is asked.
    [[nodiscard]] std::expected<std::size_t, std::error_code> read(std::span<std::byte> buffer,
                                                                   const std::stop_token& stop = {});

    // What was handed out (from `counted_from`) and its digest. The digest is there only
    // once every byte read ahead was handed out; otherwise it fails with EIO.
    [[nodiscard]] SentRange sent();

  private:
    struct Block {
        std::unique_ptr<std::byte[]> data;
        std::size_t size = 0;
    };
    void produce(const std::stop_token& stop);
    void finish_producing(std::optional<std::error_code> error);

    const platform::UniqueFd& fd_;
    const std::uint64_t counted_from_;
    const std::uint64_t from_;
    const std::uint64_t length_;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    Block blocks_[kBlocks];
    std::size_t filled_ = 0;  // blocks read and not yet handed out in full
    std::size_t head_ = 0;    // the block being handed out
    std::size_t at_ = 0;      // bytes of it handed out
    bool ended_ = false;
    std::optional<std::error_code> error_;
    std::uint64_t produced_ = 0;  // bytes read from `from` on
    std::uint64_t consumed_ = 0;  // bytes handed out from `from` on
    SentContents digest_;         // written by the producer only, read once it ended

    std::jthread producer_;  // last: it starts once everything above is there
};

}  // namespace kestrin::core
