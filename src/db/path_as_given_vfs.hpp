#pragma once
// SQLite's own VFS, with one change: an absolute path is used as it is given. The stock one
// resolves every symbolic link in a database's path, and the path of a file reached through an
// open folder (platform::path_through_folder) is such a link: resolved, it becomes the folder's
// name at that moment, which may by then be another folder's, and the journal beside it would
// follow that name. As given, the kernel follows the descriptor at every opening, the journals'
// too.

namespace kestrin::db {

// The name of that VFS for sqlite3_open_v2, registered at the first call.
[[nodiscard]] const char* path_as_given_vfs();

}  // namespace kestrin::db
