#pragma once
// Folder change notifications (inotify).
//
// A file is reported only once it can be read whole: a data change when the
// writer closes it (never at creation or at each write, which come before its
// bytes), a name change when it is moved. Folders are registered recursively
// (subfolders created later included) and at most once, however often they are
// registered again.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"

namespace kestrin::platform {

enum class FsEventKind {
    // A file that arrived without an event of its own: found complete in a
    // folder that appeared (created or moved in) before it could be watched.
    // With `folder` set: a folder was created.
    created,
    // A file's data was written and the writer closed it.
    data_changed,
    // A name changed; `rename` says which names `paths` holds.
    name_changed,
    // A file or folder was removed.
    removed,
};

enum class RenameMode {
    from,  // paths = {old name}: moved out of the watched folders
    to,    // paths = {new name}: moved in from elsewhere
    both,  // paths = {old name, new name}
};

struct FsEvent {
    FsEventKind kind = FsEventKind::data_changed;
    bool folder = false;                   // the entry is a folder
    RenameMode rename = RenameMode::both;  // name_changed only
    std::vector<std::filesystem::path> paths;

    // E.g. `FsEvent { kind: DataChanged, paths: ["/in/a.csv"] }`.
    [[nodiscard]] std::string debug_string() const;
    friend bool operator==(const FsEvent&, const FsEvent&) = default;
};

// The path as text for log lines and stored rows: bytes that are not valid
// UTF-8 are replaced by U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// A notification: an event, or an error of the watcher (the queue overflowed).
using FsNotification = std::expected<FsEvent, std::string>;

class FsWatcher {
  public:
    using Handler = std::function<void(FsNotification)>;

    // Starts the reader thread; `handler` runs on it, one notification at a time.
    // Error: "Failed to create file watcher: {}" with the system message.
    [[nodiscard]] static std::expected<std::unique_ptr<FsWatcher>, std::string> create(Handler handler);

    // Stops and joins the reader thread, then destroys the handler.
    ~FsWatcher();
    FsWatcher(const FsWatcher&) = delete;
    FsWatcher& operator=(const FsWatcher&) = delete;

    // Registers `folder` and every folder below it. Reported paths begin with
    // `folder` as given, so pass it in canonical form. A folder already
    // registered (on its own or below another one) is left as it is.
    // Error: "Failed to watch folder {}: {}" with the folder and the system message.
    [[nodiscard]] std::expected<void, std::string> watch(const std::filesystem::path& folder);

    // Whether `folder` is registered (tests and diagnostics).
    [[nodiscard]] bool is_watched(const std::filesystem::path& folder) const;
    // Number of registered folders.
    [[nodiscard]] std::size_t watch_count() const;

    class Impl;

  private:
    explicit FsWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::platform
