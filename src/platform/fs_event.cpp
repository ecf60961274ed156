// The file-system events' texts: the debug form of an event and the display form of a path.
#include <string>

#include "platform/fs_watcher.hpp"
#include "platform/utf8.hpp"

namespace kestrin::platform {
namespace fs = std::filesystem;

namespace {

const char* kind_name(FsEventKind kind) {
    switch (kind) {
        case FsEventKind::created:
            return "Created";
        case FsEventKind::data_changed:
            return "DataChanged";
        case FsEventKind::name_changed:
            return "NameChanged";
        case FsEventKind::removed:
            return "Removed";
    }
    // Reached only for a value outside the enumerators, since every case above returns.
    return "Unknown";
}

const char* rename_name(RenameMode mode) {
    switch (mode) {
        case RenameMode::from:
            return "From";
        case RenameMode::to:
            return "To";
        case RenameMode::both:
            return "Both";
    }
    return "Unknown";
}

}  // namespace

std::string display_path(const fs::path& path) {
    const std::string& raw = path.native();
    // The native bytes are kept as they are when they are valid UTF-8; otherwise the lossy
    // conversion still yields UTF-8 text.
    return is_valid_utf8(raw) ? raw : to_utf8_lossy(raw);
}

std::string FsEvent::debug_string() const {
    std::string out = "FsEvent { kind: ";
    out += kind_name(kind);
    // Only renames carry a mode, so name_changed with from prints "kind: NameChanged(From)" while
    // other kinds print the bare name.
    if (kind == FsEventKind::name_changed) {
        out += '(';
        out += rename_name(rename);
        out += ')';
    }
    // The folder flag appears only when true; a file event omits it entirely.
    if (folder) out += ", folder: true";
    out += ", paths: [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += display_path(paths[i]);
        out += '"';
    }
    out += "] }";
    return out;
}

}  // namespace kestrin::platform
