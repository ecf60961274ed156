#pragma once
// One file entry of an unpacking, written where its name cannot be seen and given the name once
// whole, so that what stands under an entry's name is never cut short: a full disk, a stop or
// a kill leaves the file that was there, or none. A new file is written without a name where
// the file system can make one (a kill then leaves nothing behind); one that replaces a file,
// or where it cannot, is written under a temporary name beside its own and renamed into place.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/compression/zip.hpp"
#include "platform/file_status.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::compression::detail {

// Where one file entry lands: its folder, held open, and its name there.
struct EntryPlace {
    const platform::UniqueFd& folder;
    const platform::FileStatus& folder_status;
    const std::string& name;
    const std::filesystem::path& shown;  // its path, for texts and notes
};

class EntryFile {
  public:
    // Looks at what the entry's name holds now: a link there is a way out of the output
    // folder, a FIFO, a device or a folder is refused, and `check` turns down what must not
    // be replaced. Then notes the temporary name (see TemporaryNotes) and creates it with the
    // bits the entry recorded (`mode`), else those of the file it replaces, else the usual
    // ones less the umask. `token`: the extraction's own part of its temporary names.
    [[nodiscard]] static std::expected<EntryFile, CompressionError> create(
        const EntryPlace& place, std::optional<unsigned> mode, const platform::DestinationCheck& check,
        TemporaryNotes* notes, std::string_view token);
    EntryFile(EntryFile&& other) noexcept;
    EntryFile& operator=(EntryFile&&) = delete;
    EntryFile(const EntryFile&) = delete;
    EntryFile& operator=(const EntryFile&) = delete;
    // Removes the temporary file unless it was placed (a file without a name goes with its
    // descriptor).
    ~EntryFile();

    [[nodiscard]] const platform::UniqueFd& fd() const { return fd_; }
    // The error of a write into it that failed, naming the entry's path.
    [[nodiscard]] CompressionError failed(const std::error_code& ec) const;
    // Closes the file and gives it the entry's name, in place of whatever had it.
    [[nodiscard]] std::expected<void, CompressionError> place();

  private:
    EntryFile(const platform::UniqueFd& folder, std::string name, std::string temporary,
              std::filesystem::path shown, platform::UniqueFd fd);
    // Creates the file under a temporary name of its own, noted first.
    [[nodiscard]] static std::expected<EntryFile, CompressionError> create_named(
        const EntryPlace& place, std::optional<unsigned> exact, TemporaryNotes* notes,
        std::string_view token);
    // Gives the file exactly the bits `exact`, when it names them.
    [[nodiscard]] std::expected<void, CompressionError> give_exact_bits(std::optional<unsigned> exact);
    // Gives a file without a name the entry's name; one that something took meanwhile is
    // replaced, as a named temporary would replace it.
    [[nodiscard]] std::expected<void, CompressionError> place_unnamed();
    // Gives a file without a name a temporary name of its own, noted first.
    [[nodiscard]] std::expected<void, CompressionError> name_temporary();

    const platform::UniqueFd* folder_;
    std::string name_;
    std::string temporary_;  // empty while the file has no name
    std::filesystem::path shown_;
    platform::UniqueFd fd_;
    TemporaryNotes* notes_ = nullptr;
    std::string token_;
    bool placed_ = false;
};

}  // namespace kestrin::core::compression::detail
