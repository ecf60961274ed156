#pragma once
// Reading and writing local files through their descriptors, with the retries the
// system asks for (a call that a signal broke off is made again).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace kestrin::platform {

// One read into `buffer`: the bytes read, 0 at the end of the file.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_some(const UniqueFd& fd,
                                                                    std::span<std::byte> buffer);

// One read into `buffer` from `offset` on, the file position left alone: the bytes
// read, 0 at the end of the file.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_at(const UniqueFd& fd,
                                                                  std::span<std::byte> buffer,
                                                                  std::uint64_t offset);

// One write of as much of `bytes` as the system takes: the bytes written.
[[nodiscard]] std::expected<std::size_t, std::error_code> write_some(const UniqueFd& fd,
                                                                     std::span<const std::byte> bytes);

// One copy of up to `length` bytes from `in` to `out` inside the kernel, from and to
// each file's position: the bytes copied, 0 when there was nothing (more) to copy.
// File systems that cannot copy this way fail with their own error numbers.
[[nodiscard]] std::expected<std::size_t, std::error_code> copy_range(const UniqueFd& in, const UniqueFd& out,
                                                                     std::size_t length);

// Writes all of `bytes`.
[[nodiscard]] std::expected<void, std::error_code> write_all(const UniqueFd& fd, std::string_view bytes);

// Writes all of `bytes` at `offset` on, the file position left alone.
[[nodiscard]] std::expected<void, std::error_code> write_all_at(const UniqueFd& fd,
                                                                std::span<const std::byte> bytes,
                                                                std::uint64_t offset);

// The open file `fd` opened once more, for reading, whatever `fd` was opened for (a
// destination opened write-only): the very file, never whatever its name names now.
[[nodiscard]] std::expected<UniqueFd, std::error_code> reopen_for_reading(const UniqueFd& fd);

// Tells the system that `fd` is about to be read from start to end once (a hint only).
void advise_sequential(const UniqueFd& fd);

// The length of the file at `path`, links followed; absent when its metadata cannot be read.
[[nodiscard]] std::optional<std::uint64_t> file_size(const std::filesystem::path& path);

// Creates a new empty file at `path` with `mode` (less the umask); fails when anything is
// already there, so that nothing of someone else's is ever overwritten.
[[nodiscard]] std::expected<void, std::error_code> create_new_file(const std::filesystem::path& path,
                                                                   unsigned mode);

// Replaces the content of the existing file at `path` with `bytes`.
[[nodiscard]] std::expected<void, std::error_code> overwrite_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// Cuts the open file `fd` to `length` bytes (or makes it that long); its position stays.
[[nodiscard]] std::expected<void, std::error_code> truncate_file(const UniqueFd& fd, std::uint64_t length);

// Where a new position of `fd` is counted from.
enum class SeekFrom { start, current, end };

// Moves the position of `fd` by `offset` from `from`: the new position.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> seek(const UniqueFd& fd, std::int64_t offset,
                                                                 SeekFrom from);

// Adds `bytes` at the end of the existing file at `path` (never through a symbolic link).
[[nodiscard]] std::expected<void, std::error_code> append_to_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// Gives the open file or folder `fd` exactly the permission bits `mode` (no umask).
[[nodiscard]] std::expected<void, std::error_code> set_permissions(const UniqueFd& fd, unsigned mode);

}  // namespace kestrin::platform
