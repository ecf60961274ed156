#include "core/compression/zip_entry_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "platform/file_io.hpp"
#include "platform/folder_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace kestrin::core::compression::detail {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kDefaultFileMode = 0644;
constexpr std::size_t kLongestName = 255;
// How often a temporary name already taken (by a leftover, or a file of the user's) is
// given up for a new one.
constexpr int kNameAttempts = 3;

// ".{name}.kestrin-{token}": hidden, and told by its name as the temporary file of `name`;
// ".kestrin-{token}" where that would be longer than a name may be.
std::string temporary_name(std::string_view name, std::string_view token) {
    std::string out = ".";
    if (name.size() + token.size() + 10 <= kLongestName) {
        out += name;
        out += '.';
    }
    out += "kestrin-";
    out += token;
    return out;
}

// What a file system that cannot make files without a name answers (EISDIR: a kernel that
// does not know them).
bool unnamed_unsupported(const std::error_code& ec) {
    return ec == platform::os_error(EOPNOTSUPP) || ec == platform::os_error(EISDIR) ||
           ec == platform::os_error(EINVAL);
}

CompressionError named_io(const fs::path& shown, const std::error_code& ec) {
    return CompressionError::io(
        fmt::format("{}: {}", platform::to_utf8_lossy(shown.native()), platform::os_error_text(ec)));
}

// What the entry's name holds now, when anything: refused when it must not be replaced.
std::expected<std::optional<platform::FileStatus>, CompressionError> replaced_file(
    const EntryPlace& place, const platform::DestinationCheck& check) {
    if (check) {
        if (auto refusal = check(platform::DestinationAt{place.folder_status, place.name, nullptr}))
            return std::unexpected(CompressionError::refused(std::move(*refusal)));
    }
    const auto here = platform::link_status_at(place.folder, place.name);
    if (!here) {
        if (here.error() == platform::os_error(ENOENT)) return std::nullopt;
        return std::unexpected(CompressionError::io(here.error()));
    }
    if (here->is_link()) return std::unexpected(CompressionError::directory_traversal(place.shown.string()));
    if (here->is_directory()) return std::unexpected(CompressionError::io(platform::os_error(EISDIR)));
    if (!here->is_regular()) {
        const platform::OpenFailure not_regular{platform::OpenFailure::Kind::not_regular, {}, {}};
        return std::unexpected(CompressionError::io(not_regular.text(place.shown)));
    }
    if (check) {
        if (auto refusal = check(platform::DestinationAt{place.folder_status, place.name, &*here}))
            return std::unexpected(CompressionError::refused(std::move(*refusal)));
    }
    return *here;
}

}  // namespace

EntryFile::EntryFile(const platform::UniqueFd& folder, std::string name, std::string temporary,
                     fs::path shown, platform::UniqueFd fd)
    : folder_(&folder),
      name_(std::move(name)),
      temporary_(std::move(temporary)),
      shown_(std::move(shown)),
      fd_(std::move(fd)) {}

EntryFile::EntryFile(EntryFile&& other) noexcept
    : folder_(std::exchange(other.folder_, nullptr)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      shown_(std::move(other.shown_)),
      fd_(std::move(other.fd_)),
      notes_(other.notes_),
      token_(std::move(other.token_)),
      placed_(other.placed_) {}

EntryFile::~EntryFile() {
    if (folder_ == nullptr || placed_) return;
    fd_.reset();
    if (!temporary_.empty()) (void)platform::remove_file_at(*folder_, temporary_);
}

std::expected<EntryFile, CompressionError> EntryFile::create(const EntryPlace& place,
                                                             std::optional<unsigned> mode,
                                                             const platform::DestinationCheck& check,
                                                             TemporaryNotes* notes, std::string_view token) {
    const auto replaced = replaced_file(place, check);
    if (!replaced) return std::unexpected(replaced.error());
    // A file that was there keeps none of its old, perhaps wider, bits when the entry
    // recorded its own, and keeps its own bits when the entry recorded none.
    std::optional<unsigned> exact = mode;
    if (!exact && *replaced) exact = (*replaced)->permissions() & 0777u;
    // A new file is made without a name; one that replaces a file keeps to the named road,
    // whose rename replaces in one step.
    std::expected<platform::UniqueFd, std::error_code> made = std::unexpected(platform::os_error(EEXIST));
    if (!*replaced) made = platform::create_unnamed_file_at(place.folder, exact.value_or(kDefaultFileMode));
    std::optional<EntryFile> file;
    if (made) {
        file.emplace(EntryFile(place.folder, place.name, {}, place.shown, std::move(*made)));
    } else if (made.error() != platform::os_error(EEXIST) && !unnamed_unsupported(made.error())) {
        return std::unexpected(named_io(place.shown, made.error()));
    } else {
        auto named = create_named(place, exact, notes, token);
        if (!named) return std::unexpected(named.error());
        file.emplace(std::move(*named));
    }
    file->notes_ = notes;
    file->token_ = std::string(token);
    if (auto bits = file->give_exact_bits(exact); !bits) return std::unexpected(bits.error());
    return std::move(*file);
}

// Under a temporary name of its own, noted before it is made.
std::expected<EntryFile, CompressionError> EntryFile::create_named(const EntryPlace& place,
                                                                   std::optional<unsigned> exact,
                                                                   TemporaryNotes* notes,
                                                                   std::string_view token) {
    std::string own_token(token);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (attempt != 0) own_token = platform::Uuid::new_v4().short_string();
        std::string temporary = temporary_name(place.name, own_token);
        fs::path temporary_shown = place.shown.parent_path() / temporary;
        if (notes != nullptr) {
            if (auto noted = notes->making(temporary_shown); !noted)
                return std::unexpected(CompressionError::failed(std::move(noted.error())));
        }
        auto fd = platform::create_new_file_at(place.folder, temporary, exact.value_or(kDefaultFileMode));
        if (!fd && fd.error() == platform::os_error(EEXIST)) continue;
        if (!fd) return std::unexpected(named_io(temporary_shown, fd.error()));
        return EntryFile(place.folder, place.name, std::move(temporary), place.shown, std::move(*fd));
    }
    return std::unexpected(named_io(place.shown, platform::os_error(EEXIST)));
}

// The umask may have taken bits away: the file gets exactly the ones it is due. One that has
// them already (most) needs no change, which costs more than the look.
std::expected<void, CompressionError> EntryFile::give_exact_bits(std::optional<unsigned> exact) {
    if (!exact) return {};
    const auto made = platform::file_status(fd_);
    if (!made) return std::unexpected(failed(made.error()));
    if (made->permissions() != *exact) {
        if (auto set = platform::set_permissions(fd_, *exact); !set)
            return std::unexpected(failed(set.error()));
    }
    return {};
}

CompressionError EntryFile::failed(const std::error_code& ec) const {
    return named_io(shown_, ec);
}

std::expected<void, CompressionError> EntryFile::place() {
    if (temporary_.empty()) return place_unnamed();
    // A late write error (a full disk on a network file system) may only show here.
    if (fd_.close() != 0) return std::unexpected(failed(platform::last_os_error()));
    if (auto moved = platform::rename_at(*folder_, temporary_, name_); !moved)
        return std::unexpected(failed(moved.error()));
    placed_ = true;
    return {};
}

std::expected<void, CompressionError> EntryFile::place_unnamed() {
    auto named = platform::name_unnamed_file_at(fd_, *folder_, name_);
    if (!named && named.error() == platform::os_error(EEXIST)) {
        // Something took the name since it was looked at: replaced in one step, as ever.
        if (auto temporary = name_temporary(); !temporary) return temporary;
        return place();
    }
    if (!named) return std::unexpected(failed(named.error()));
    placed_ = true;
    // A late write error may only show at the close, with the name given: the name goes
    // again, unless something else has taken it meanwhile.
    const auto own = platform::file_status(fd_);
    if (fd_.close() == 0) return {};
    const std::error_code late = platform::last_os_error();
    const auto here = platform::link_status_at(*folder_, name_);
    if (own && here && here->device == own->device && here->inode == own->inode)
        (void)platform::remove_file_at(*folder_, name_);
    return std::unexpected(failed(late));
}

std::expected<void, CompressionError> EntryFile::name_temporary() {
    std::string own_token = token_;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (attempt != 0) own_token = platform::Uuid::new_v4().short_string();
        std::string temporary = temporary_name(name_, own_token);
        const fs::path temporary_shown = shown_.parent_path() / temporary;
        if (notes_ != nullptr) {
            if (auto noted = notes_->making(temporary_shown); !noted)
                return std::unexpected(CompressionError::failed(std::move(noted.error())));
        }
        auto named = platform::name_unnamed_file_at(fd_, *folder_, temporary);
        if (!named && named.error() == platform::os_error(EEXIST)) continue;
        if (!named) return std::unexpected(named_io(temporary_shown, named.error()));
        temporary_ = std::move(temporary);
        return {};
    }
    return std::unexpected(named_io(shown_, platform::os_error(EEXIST)));
}

}  // namespace kestrin::core::compression::detail
