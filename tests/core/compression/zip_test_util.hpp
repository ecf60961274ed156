#pragma once
// Reading archives back, and writing hand-made ones, for the ZIP tests.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrin::testing {

struct ArchivedEntry {
    std::string name;
    std::uint16_t method = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint32_t attributes = 0;  // external attributes (Unix mode in the high 16 bits)
    std::string content;
};

// Every entry of the archive in central-directory order.
std::vector<ArchivedEntry> read_archive(const std::filesystem::path& archive);

struct RawEntry {
    std::string name;
    std::string content;
    std::uint32_t unix_mode = 0100644;
};

// An archive written through libzip with the given raw names (stored entries).
void write_archive(const std::filesystem::path& archive, const std::vector<RawEntry>& entries);

// A hand-made archive of one stored entry whose headers claim `declared_size`
// uncompressed bytes while holding `content`.
void write_lying_archive(const std::filesystem::path& archive, const std::string& content,
                         std::uint32_t declared_size);

}  // namespace kestrin::testing
