// One unpacked file on its way to its name: nothing stands under the name, or is left
// anywhere, until the file is whole, and what had the name is replaced in one step.
#include "core/compression/zip_entry_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/sandbox.hpp"
#include "platform/file_io.hpp"
#include "platform/file_status.hpp"
#include "platform/folder_handle.hpp"

namespace kestrin::core::compression::detail {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;

// Records every temporary path EntryFile announces and agrees to each one. The count shows how
// many temporary names came into being.
struct CountedNotes final : TemporaryNotes {
    std::vector<fs::path> noted;
    std::expected<void, std::string> making(const fs::path& path) override {
        noted.push_back(path);
        return {};
    }
};

// Lists only the direct names in folder, without their paths.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

class EntryFileTest : public kestrin::testing::SandboxTest {};

TEST_F(EntryFileTest, TheNameIsGivenOnlyToAWholeFileAndNothingElseIsLeft) {
    enum class Meanwhile { nothing, the_name_is_taken };
    struct Case {
        const char* name;
        std::optional<std::string> before;  // what "f.txt" held before the entry was made
        Meanwhile meanwhile;
        bool placed;
        std::set<std::string> after;
        std::string contents;  // of "f.txt" at the end
        std::size_t notes;     // temporary names noted: each one a kill could leave
    };
    // In the third case nothing stands under "f.txt" at creation, but a file appears there before
    // place(). The expected single note shows placing then goes through a temporary name, and the
    // entry's bytes still win.
    const std::vector<Case> cases = {
        {"a new file, placed", std::nullopt, Meanwhile::nothing, true, {"f.txt"}, "entry", 0},
        {"a new file, dropped", std::nullopt, Meanwhile::nothing, false, {}, "", 0},
        {"a new file whose name is taken meanwhile",
         std::nullopt,
         Meanwhile::the_name_is_taken,
         true,
         {"f.txt"},
         "entry",
         1},
        {"a file over one there, placed", "older", Meanwhile::nothing, true, {"f.txt"}, "entry", 1},
        {"a file over one there, dropped", "older", Meanwhile::nothing, false, {"f.txt"}, "older", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = sandbox.path("out" + std::to_string(++n));
        fs::create_directories(folder);
        // write_file takes a path relative to the sandbox root, hence fs::relative.
        if (c.before) sandbox.write_file(fs::relative(folder / "f.txt", sandbox.root()).string(), *c.before);
        // EntryFile works relative to this folder handle, opened without following links, together
        // with the folder's status.
        auto dir = platform::open_folder_no_follow(folder);
        ASSERT_TRUE(dir);
        const auto status = platform::file_status(*dir);
        ASSERT_TRUE(status);
        const std::string name = "f.txt";
        const fs::path shown = folder / name;
        CountedNotes notes;
        {
            auto file =
                EntryFile::create(EntryPlace{*dir, *status, name, shown}, 0640u, {}, &notes, "0123abcd");
            ASSERT_TRUE(file) << file.error().message();
            ASSERT_TRUE(platform::write_all(file->fd(), "entry"));
            if (c.meanwhile == Meanwhile::the_name_is_taken)
                sandbox.write_file(fs::relative(shown, sandbox.root()).string(),
                                   "the user's, made meanwhile");
            // With no earlier file and nothing made meanwhile, the folder must still be empty: the
            // written bytes stand under no visible name yet.
            if (!c.before && c.meanwhile == Meanwhile::nothing) {
                EXPECT_EQ(names_in(folder), std::set<std::string>{}) << "seen before it was whole";
            }
            if (c.placed) {
                const auto placed = file->place();
                ASSERT_TRUE(placed) << placed.error().message();
            }
        }
        // A dropped new file leaves nothing. A dropped entry over an old file leaves "older" in
        // place.
        EXPECT_EQ(names_in(folder), c.after);
        if (!c.contents.empty()) {
            EXPECT_EQ(read_file(shown), c.contents);
        }
        if (c.placed) {
            // Masked to the permission bits, so the file type does not enter the comparison.
            EXPECT_EQ(fs::status(shown).permissions() & fs::perms::mask, fs::perms(0640));
        }
        EXPECT_EQ(notes.noted.size(), c.notes);
    }
}

}  // namespace
}  // namespace kestrin::core::compression::detail
