/*
 * Runs look_at_file and writers_of against six kinds of entry, each made fresh in its own folder,
 * and checks whether the entry exists, its inode, whether it is regular and whether anyone holds
 * it open for writing. A link, a folder or a missing entry gives unknown writers, and a missing
 * entry gives no look at all.
 */
#include "platform/file_writers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/sandbox.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::platform::file_writers_test {
namespace {
namespace fs = std::filesystem;
using kestrin::platform::FileLook;
using kestrin::platform::look_at_file;
using kestrin::platform::UniqueFd;
using kestrin::platform::Writers;

// `exists` says whether look_at_file returns a value; `regular` and `writers` are what that look
// must report.
struct LookCase {
    std::string name;
    // Makes the entry at `path`; returns what must stay open while it is looked at.
    std::function<UniqueFd(const fs::path& path, const fs::path& dir)> make;
    bool exists;
    bool regular;
    Writers writers;
};

// The temporary stream is closed at the end of the statement, so the file is left with no writer
// and the returned handle holds nothing open.
UniqueFd write_file(const fs::path& path) {
    std::ofstream(path) << "data";
    return {};
}

class FileWritersTest : public kestrin::testing::SandboxTest {};

// Identity, kind and writers come from the same open file: a link is the link, not its target.
TEST_F(FileWritersTest, LookAtFileTellsWhatTheEntryIsAndWhetherAnyoneWritesIt) {
    const std::vector<LookCase> cases = {
        {"a closed file", [](const fs::path& p, const fs::path&) { return write_file(p); }, true, true,
         Writers::none},
        {"a file open for writing",
         [](const fs::path& p, const fs::path&) {
             write_file(p);
             // The write-only descriptor is returned so it stays open while the file is looked at,
             // which is what makes the writers `some`.
             return UniqueFd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
         },
         true, true, Writers::some},
        {"a file open for reading only",
         [](const fs::path& p, const fs::path&) {
             write_file(p);
             // A descriptor open only for reading does not count as a writer.
             return UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
         },
         true, true, Writers::none},
        {"a link to a closed file",
         [](const fs::path& p, const fs::path& dir) {
             write_file(dir / "target");
             // The entry is the link itself, so the look reports it as not regular with unknown
             // writers, although its target is a closed regular file.
             fs::create_symlink(dir / "target", p);
             return UniqueFd();
         },
         true, false, Writers::unknown},
        {"a folder",
         [](const fs::path& p, const fs::path&) {
             fs::create_directory(p);
             return UniqueFd();
         },
         true, false, Writers::unknown},
        {"nothing", [](const fs::path&, const fs::path&) { return UniqueFd(); }, false, false,
         Writers::unknown},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = sandbox.path("case-" + std::to_string(++n));
        fs::create_directories(dir);
        const fs::path path = dir / "entry";
        // `held` lives until the end of this iteration, so any descriptor the case opened is still
        // open during both looks and closed before the next case.
        const UniqueFd held = c.make(path, dir);
        const std::optional<FileLook> look = look_at_file(path);
        ASSERT_EQ(look.has_value(), c.exists);
        if (!look) continue;
        struct stat st {};
        // lstat gives the entry's own inode without following a link, matching the look's rule
        // that a link is the link and not its target.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(look->ino, st.st_ino);
        EXPECT_EQ(look->regular, c.regular);
        EXPECT_EQ(look->writers, c.writers);
        // The path-only writers_of must give the same answer as the writers field of the full
        // look.
        EXPECT_EQ(kestrin::platform::writers_of(path), c.writers);
    }
}

}  // namespace
}  // namespace kestrin::platform::file_writers_test
