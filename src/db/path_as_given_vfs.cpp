/*
 * Registers, once, a copy of SQLite's default VFS under its own name. The copy's only changed
 * method leaves an absolute path as it is, and the returned name is what callers pass to
 * sqlite3_open_v2.
 */
#include "db/path_as_given_vfs.hpp"

#include <sqlite3.h>

#include <cstring>

namespace kestrin::db {
namespace {

constexpr const char* kName = "kestrin-path-as-given";

// The stock VFS, whose every other method the copy keeps.
sqlite3_vfs* stock() {
    static sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

int full_path_as_given(sqlite3_vfs* /*vfs*/, const char* name, int out_size, char* out) {
    if (name[0] != '/') return stock()->xFullPathname(stock(), name, out_size, out);
    const std::size_t length = std::strlen(name);
    // The terminating NUL needs room too: a 10-byte path needs an out_size of at least 11, or the
    // open fails with SQLITE_CANTOPEN.
    if (length + 1 > static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

}  // namespace

const char* path_as_given_vfs() {
    static const char* const registered = [] {
        static sqlite3_vfs vfs = *stock();
        vfs.zName = kName;
        vfs.pNext = nullptr;
        vfs.xFullPathname = full_path_as_given;
        sqlite3_vfs_register(&vfs, 0);
        return kName;
    }();
    return registered;
}

}  // namespace kestrin::db
