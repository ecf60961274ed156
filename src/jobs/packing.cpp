#include "jobs/packing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/compression/zip.hpp"
#include "core/transfer.hpp"
#include "platform/file_status.hpp"
#include "platform/held_file.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/private_paths.hpp"
#include "platform/uuid.hpp"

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

// Whether packing would write an archive of the job's source: packing is wanted, the
// source is a regular file or a folder, and its type is expected to shrink.
bool packing_would_run(const Job& job, const platform::FileStatus& source) {
    return packing_wanted(job.compression) && (source.is_regular() || source.is_directory()) &&
           zip::estimate_compressibility(fs::path(job.source)) < 1.0;
}

// `inner` is `outer` or lies below it, both made absolute with their links resolved
// as far as they exist.
bool packed_path_lies_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path in = fs::weakly_canonical(inner, ec);
    if (ec) return false;
    const fs::path out = fs::weakly_canonical(outer, ec);
    if (ec) return false;
    auto i = in.begin();
    for (auto o = out.begin(); o != out.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == out.end()) break;  // a trailing separator
        if (i == in.end() || *i != *o) return false;
    }
    return true;
}

// Whether `a` and `b` name one file: the same path once resolved, or one inode.
bool packed_paths_meet(const fs::path& a, const fs::path& b) {
    const auto as = platform::file_status(a);
    const auto bs = platform::file_status(b);
    if (as && bs) return as->same_file(*bs);
    return packed_path_lies_within(a, b) && packed_path_lies_within(b, a);
}

// What a folder holds below it (links not followed): no regular file, only files that
// a walk without hidden files leaves out, or at least one it packs.
enum class FolderFiles { none, all_hidden, some_packed };

FolderFiles files_in_folder(const fs::path& folder) {
    FolderFiles found = FolderFiles::none;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (!zip::is_hidden_path(it->path())) return FolderFiles::some_packed;
        found = FolderFiles::all_hidden;
    }
    return found;
}

// Shipping an empty archive for a folder that holds files would report success for a
// transfer that delivered nothing; the error says why nothing was packed.
std::optional<std::string> empty_archive_failure(const std::string& folder) {
    switch (files_in_folder(fs::path(folder))) {
        case FolderFiles::none:
            return std::nullopt;
        case FolderFiles::all_hidden:
            return fmt::format(
                "every file in '{}' is hidden (its name or a folder on its path starts with '.') and "
                "include_hidden is off: there is nothing to send",
                folder);
        case FolderFiles::some_packed:
            break;
    }
    return zip::CompressionError::failed(
               fmt::format("archive of '{}' holds no entries although the folder holds files", folder))
        .message();
}

// A packing that failed. A file is then sent unpacked; a folder cannot be, and a file
// that changed while it was read would be sent torn, so those fail the attempt (as worth
// retrying: the next attempt reads what is there then).
PackingState packing_failed(PackingState& state, const zip::CompressionError& error, bool folder) {
    const bool changed = error.kind() == zip::CompressionError::Kind::SourceChanged ||
                         error.kind() == zip::CompressionError::Kind::SourceContentsChanged;
    if (!changed && !folder) {
        packing_log()->warn("Compression failed, proceeding without compression: {}", error.message());
        return std::move(state);
    }
    packing_log()->warn("Compression failed, nothing is sent: {}", error.message());
    state.failure = error.message();
    state.retryable = changed;
    return std::move(state);
}

std::shared_ptr<core::OwnFiles::Claim> claim_of(core::OwnFiles* own_files, const fs::path& archive) {
    if (own_files == nullptr) return nullptr;
    return std::make_shared<core::OwnFiles::Claim>(own_files->claim(archive));
}

// Records the archive (and the folder made for it) in the data folder before either is
// made. Without a data folder (no register of the agent's files) nothing is recorded.
std::expected<std::unique_ptr<ArchiveRecord>, zip::CompressionError> record_archive(
    core::OwnFiles* own_files, const fs::path& archive, const std::optional<fs::path>& folder) {
    const auto data = own_files ? own_files->data_folder() : std::nullopt;
    if (!data) return nullptr;
    auto record = ArchiveRecord::begin(*data, archive, folder);
    if (!record)
        return std::unexpected(zip::CompressionError::failed(
            fmt::format("the archive '{}' could not be recorded in '{}'", archive.string(), data->string())));
    return record;
}

// The archive is written: its identity goes into its record.
void note_written(ArchiveRecord* record, const zip::CompressionResult& result) {
    if (record == nullptr || !result.held) return;
    if (const auto status = platform::file_status(*result.held)) record->written(*status);
}

// Writes the archive beside the source, or, where it cannot be created there, in a
// private folder of its own in the data folder (0700, removed with the archive).
std::expected<zip::CompressionResult, zip::CompressionError> write_archive(
    PackingState& state, const core::CompressionConfig& config, const fs::path& source,
    platform::SourceLinks links, const zip::ZipControl& control, core::OwnFiles* own_files) {
    const fs::path beside = job_archive_path(source);
    state.own = claim_of(own_files, beside);
    auto record = record_archive(own_files, beside, std::nullopt);
    if (!record) return std::unexpected(record.error());
    auto result = zip::write_zip_archive(config, source, beside, links, control);
    if (result) {
        note_written(record->get(), *result);
        state.file = std::make_shared<ArchiveFile>(beside, std::nullopt, std::move(*record));
        state.file->hold(result->held);
    }
    if (result || !result.error().archive_not_created() || own_files == nullptr) return result;
    record->reset();  // nothing was made beside the source
    const auto data = own_files->data_folder();
    if (!data) return result;
    const std::string id = platform::Uuid::new_v4().short_string();
    const fs::path folder = *data / (std::string(kPackingFolderPrefix) + id);
    const fs::path inside = folder / (id + ".zip");
    auto inside_record = record_archive(own_files, inside, folder);
    if (!inside_record) return result;
    if (!platform::create_private_folders(folder)) return result;
    packing_log()->info("Cannot write the archive beside '{}' ({}), writing it in '{}'", source.string(),
                        result.error().message(), folder.string());
    state.own = claim_of(own_files, inside);
    auto second = zip::write_zip_archive(config, source, inside, links, control);
    if (second) note_written(inside_record->get(), *second);
    // Removed with its folder (and then its record) however the writing ended.
    state.file = std::make_shared<ArchiveFile>(inside, folder, std::move(*inside_record));
    if (!second) state.file.reset();
    if (second) state.file->hold(second->held);
    return second;
}

}  // namespace

void remove_packing_leftovers(const fs::path& data_folder) {
    remove_recorded_leftovers(data_folder);
}

ArchiveFile::~ArchiveFile() {
    let_go();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path_, ec))) fs::remove(path_, ec);
    if (folder_) fs::remove_all(*folder_, ec);
    // Kept while what it records is still there: the next start removes it then.
    if (record_ && (fs::exists(fs::symlink_status(path_, ec)) || (folder_ && fs::exists(*folder_, ec))))
        record_->keep();
}

fs::path job_archive_path(const fs::path& source) {
    const fs::path named = zip::compressed_path_for(source);
    return named.parent_path() /
           fmt::format(".{}.kestrin-{}.zip", named.stem().string(), platform::Uuid::new_v4().short_string());
}

std::optional<std::string> refuse_writing_over_source(const Job& job) {
    if (!is_local_protocol(job.protocol)) return std::nullopt;
    const fs::path source(job.source);
    const fs::path destination(job.destination);
    const auto status = platform::file_status(source);
    if (!status) return std::nullopt;  // the copy reports the missing source
    if (const auto dst = platform::file_status(destination); dst && status->same_file(*dst)) {
        return fmt::format("{} is the source file itself", job.destination);
    }
    if (!packing_would_run(job, *status)) return std::nullopt;

    // What the unpacking writes: the output folder beside the destination and, for a
    // single file, that file inside it.
    const fs::path output = zip::output_folder_for(destination);
    if (status->is_directory()) {
        if (packed_path_lies_within(destination, source)) {
            return fmt::format("{} lies inside the source folder {}", job.destination, job.source);
        }
        if (packed_path_lies_within(output, source) || packed_path_lies_within(source, output)) {
            return fmt::format("unpacking {} would write over the source {}", job.destination, job.source);
        }
        return std::nullopt;
    }
    const fs::path unpacked = output / fs::path(job.source).filename();
    if (packed_paths_meet(unpacked, source) || packed_paths_meet(output, source)) {
        return fmt::format("unpacking {} would write over the source {}", job.destination, job.source);
    }
    return std::nullopt;
}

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

PackingState pack_job_source(const Job& job, platform::SourceLinks links, const zip::ZipControl& control,
                             core::OwnFiles* own_files) {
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

    auto result = write_archive(state, config, source, links, control, own_files);
    if (result && fs::is_directory(status) && result->file_count == 0) {
        if (auto empty = empty_archive_failure(job.source)) {
            state.file.reset();
            packing_log()->warn("Compression failed, nothing is sent: {}", *empty);
            state.failure = std::move(*empty);
            return state;
        }
    }
    if (!result && result.error().kind() == zip::CompressionError::Kind::Stopped) {
        // Sending the source unpacked instead would only start another long step.
        packing_log()->warn("Compression stopped, nothing is sent: {}", result.error().message());
        state.stopped = true;
        return state;
    }
    if (!result) return packing_failed(state, result.error(), fs::is_directory(status));
    packing_log()->info("Compression successful: {} -> {} ({}% reduction)", job.source,
                        result->archive_path.string(),
                        reduction_percent(result->input_size, result->compressed_size));
    state.archive = result->archive_path;
    state.path_to_send = result->archive_path.string();
    return state;
}

UnpackOutcome unpack_job_transfer(const Job& job, const PackingState& state, const zip::ZipControl& control,
                                  core::OwnFiles* own_files) {
    if (!state.wanted || !state.archive) return {};
    packing_log()->info("Decompressing transferred file at '{}'", job.destination);
    if (!is_local_protocol(job.protocol)) {
        // The destination names a file on the server; a local file that happens to
        // carry that path is not what arrived, so it is never opened.
        packing_log()->warn("Decompression failed: {}. File remains compressed.",
                            zip::CompressionError::file_not_found(job.destination).message());
        return {};
    }
    // Its temporary files are recorded in the data folder, where there is one (see pack_job_source).
    zip::ZipControl recorded = control;
    if (const auto data = own_files ? own_files->data_folder() : std::nullopt)
        recorded.notes = std::make_shared<TemporaryRecord>(*data);
    auto extracted = zip::extract_archive(fs::path(job.destination), std::nullopt, recorded);
    if (!extracted) {
        packing_log()->warn("Decompression failed: {}. File remains compressed.",
                            extracted.error().message());
        const auto kind = extracted.error().kind();
        if (kind == zip::CompressionError::Kind::Refused) return {false, extracted.error().detail()};
        return {kind == zip::CompressionError::Kind::Stopped, std::nullopt};
    }
    packing_log()->info("Decompression successful: {} files extracted to '{}'", extracted->files_extracted,
                        extracted->output_folder.string());
    return {};
}

void remove_job_archive(const PackingState& state, bool copy_failed) {
    if (!state.archive) return;
    if (state.file) state.file->let_go();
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
