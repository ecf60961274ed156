#include "jobs/packing.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/compression/zip.hpp"
#include "core/transfer.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::jobs {
namespace fs = std::filesystem;
namespace zip = core::compression;

namespace {

auto packing_log() {
    return log::get(log::target::kExecutor);
}

// Only "none" switches packing off. Lower-casing beyond ASCII cannot turn any other
// text into "none" (no non-ASCII letter lower-cases to n, o or e), so ASCII is enough.
bool packing_wanted(const std::string& compression) {
    if (compression.size() != 4) return true;
    std::string lower = compression;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower != "none";
}

bool is_local_protocol(const std::string& protocol) {
    return protocol == "local" || protocol == "file";
}

// Whether a folder holds at least one regular file anywhere below it (links not followed).
bool folder_holds_files(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) return true;
    }
    return false;
}

}  // namespace

core::CompressionLevel job_compression_level(std::optional<std::uint8_t> level) {
    if (!level) return core::CompressionLevel::default_level();
    if (*level >= 1 && *level <= 3) return core::CompressionLevel::fastest();
    if (*level >= 7 && *level <= 9) return core::CompressionLevel::best();
    return core::CompressionLevel::default_level();
}

std::uint64_t reduction_percent(std::uint64_t input, std::uint64_t compressed) {
    if (input == 0 || compressed >= input) return 0;
    const std::uint64_t saved = input - compressed;
    // saved * 100 / input without overflow: whole part and remainder apart.
    const std::uint64_t whole = saved / input;  // 0, as saved < input
    const std::uint64_t rest = saved % input;
    if (rest <= UINT64_MAX / 100) return whole * 100 + rest * 100 / input;
    return static_cast<std::uint64_t>(static_cast<long double>(rest) * 100.0L /
                                      static_cast<long double>(input));
}

PackingState pack_job_source(const Job& job, platform::SourceLinks links) {
    PackingState state;
    state.path_to_send = job.source;
    state.wanted = packing_wanted(job.compression);
    if (!state.wanted) return state;

    const fs::path source(job.source);
    std::error_code ec;
    const auto status = fs::status(source, ec);
    if (ec || !fs::exists(status)) return state;  // the copy reports the missing source
    // A FIFO or a device is never packed (reading it could wait for ever or never
    // end); the copy refuses it with its own error.
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) return state;

    if (zip::estimate_compressibility(source) >= 1.0) {
        packing_log()->info("File type does not benefit from compression, skipping compression");
        return state;
    }

    packing_log()->info("Compressing source file '{}' before transfer", job.source);
    core::CompressionConfig config;
    config.method = core::CompressionMethod::zip;
    config.level = job_compression_level(job.compression_level);
    config.include_hidden = false;
    config.follow_symlinks = false;
    config.max_file_size = 0;

    state.own = std::make_shared<core::OwnFiles::Claim>(
        core::OwnFiles::instance().claim(zip::compressed_path_for(source)));
    auto result = zip::compress_file(config, source, links);
    if (result && fs::is_directory(status) && result->file_count == 0 && folder_holds_files(source)) {
        // Shipping an empty archive for a folder that holds files would report success
        // for a transfer that delivered nothing.
        std::error_code rm_ec;
        fs::remove(result->archive_path, rm_ec);
        result = std::unexpected(zip::CompressionError::failed(
            fmt::format("archive of '{}' holds no entries although the folder holds files", job.source)));
    }
    if (!result) {
        packing_log()->warn("Compression failed, proceeding without compression: {}",
                            result.error().message());
        return state;
    }
    packing_log()->info("Compression successful: {} -> {} ({}% reduction)", job.source,
                        result->archive_path.string(),
                        reduction_percent(result->input_size, result->compressed_size));
    state.archive = result->archive_path;
    state.path_to_send = result->archive_path.string();
    return state;
}

void unpack_job_transfer(const Job& job, const PackingState& state) {
    if (!state.wanted || !state.archive) return;
    packing_log()->info("Decompressing transferred file at '{}'", job.destination);
    if (!is_local_protocol(job.protocol)) {
        // The destination names a file on the server; a local file that happens to
        // carry that path is not what arrived, so it is never opened.
        packing_log()->warn("Decompression failed: {}. File remains compressed.",
                            zip::CompressionError::file_not_found(job.destination).message());
        return;
    }
    auto extracted = zip::extract_archive(fs::path(job.destination));
    if (!extracted) {
        packing_log()->warn("Decompression failed: {}. File remains compressed.",
                            extracted.error().message());
        return;
    }
    packing_log()->info("Decompression successful: {} files extracted to '{}'", extracted->files_extracted,
                        extracted->output_folder.string());
}

void remove_job_archive(const PackingState& state, bool copy_failed) {
    if (!state.archive) return;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*state.archive, ec))) return;
    if (!fs::remove(*state.archive, ec) || ec) {
        packing_log()->warn("Failed to remove compressed file '{}': {}", state.archive->string(),
                            ec ? core::os_error_text(ec) : std::string("not removed"));
        return;
    }
    if (copy_failed) {
        packing_log()->info("Removed compressed file after failure: {}", state.archive->string());
    } else {
        packing_log()->info("Removed compressed file: {}", state.archive->string());
    }
}

}  // namespace kestrin::jobs
