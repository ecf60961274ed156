#pragma once
// The exclusive hold of one process on a folder of ours: an advisory lock (flock) on the folder's
// own descriptor. Two agents on one agent.db would both run every job and could send a file while
// the other packs it; the lock makes the second one stand back. What is locked is the folder
// itself, so nothing done to a name inside it (a record deleted, renamed or replaced) lets a
// second holder in. The kernel lets the lock go when its holder ends, however it ends (kill -9
// included), so a crash never leaves the folder locked.
//
// The file `agent.lock` inside the folder is the record of who holds it: the holder writes its
// process id and program name there, so that the one turned away can say by whom, and marks it
// when it begins to end, so that a newcomer can wait for it rather than give up. The record is
// locked too, as agents before the folder lock locked it, so that one of those still running is
// seen as a holder.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::platform {

// Who holds a folder, as it wrote itself into the lock file.
struct LockHolder {
    pid_t pid = 0;
    std::string program;
    // It has begun to end: the folder is free once it has.
    bool ending = false;
};

struct FolderLockError {
    enum class Kind {
        in_use,       // another open of the folder holds it: another process (or another agent here)
        not_regular,  // something other than a regular file lies under the lock file's name
        failed,       // the folder or the lock file could not be opened or locked
    };
    Kind kind = Kind::failed;
    // in_use: the holder, when its record could be read and names a process that still runs.
    std::optional<LockHolder> holder;
    // failed: why.
    std::error_code error;
};

class FolderLock {
  public:
    // The name of the lock file inside the folder.
    static constexpr std::string_view kFileName = "agent.lock";

    // Takes the lock of `folder`, which must exist, without ever waiting: the lock file is
    // created 0600 when missing, never through a symbolic link, and must be a regular file.
    [[nodiscard]] static std::expected<FolderLock, FolderLockError> take(const std::filesystem::path& folder);

    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&&) noexcept = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Lets the lock go (the record is emptied first, so it never names a process that is gone).
    ~FolderLock();

    // Marks the record: the holder has begun to end and lets the folder go soon.
    void mark_ending();
    // Empties the record while the lock still holds: for a process that ends without its
    // destructors (threads left running), so that the record never outlives its holder.
    void clear_record();

    // The device and inode of the folder held, as its descriptor gives them: a path names the
    // held folder only while it leads to these.
    [[nodiscard]] const FileStatus& identity() const { return identity_; }
    // The held folder's own descriptor: what is opened through it is inside that folder.
    [[nodiscard]] const UniqueFd& folder() const { return folder_; }

  private:
    FolderLock(UniqueFd folder, UniqueFd record, FileStatus identity)
        : folder_(std::move(folder)), record_(std::move(record)), identity_(identity) {}
    UniqueFd folder_;  // holds the lock; closed last
    UniqueFd record_;
    FileStatus identity_;
};

}  // namespace kestrin::platform
