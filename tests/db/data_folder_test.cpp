// The data folder's hold as both programs take it: whatever is done to agent.lock while an agent
// holds the folder, a second one is turned away with the same text, and nothing of the first
// agent's files is touched by it.
#include "db/data_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::db::db_file_in;
using kestrin::db::hold_data_folder;
using kestrin::testing::read_file;
using kestrin::testing::SandboxTest;

class DataFolderTest : public SandboxTest {
  protected:
    fs::path folder() const { return sandbox.path("data"); }
    fs::path record() const { return folder() / "agent.lock"; }
};

TEST_F(DataFolderTest, ASecondAgentIsTurnedAwayWhateverIsDoneToTheRecord) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool holder_named;
    };
    const std::string holder =
        "(pid " + std::to_string(::getpid()) + ", " + program_invocation_short_name + ")";
    const std::vector<Case> cases = {
        {"left alone", [] {}, true},
        {"deleted", [&] { fs::remove(record()); }, false},
        {"renamed", [&] { fs::rename(record(), folder() / "agent.lock.old"); }, false},
        {"replaced",
         [&] {
             sandbox.write_file("data/new.lock", "");
             fs::rename(folder() / "new.lock", record());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        auto first = hold_data_folder(db_file_in(folder()));
        ASSERT_TRUE(first.has_value()) << first.error().text;
        c.change();
        const std::string before = fs::exists(record()) ? read_file(record()) : "(none)";
        auto second = hold_data_folder(db_file_in(folder()));
        ASSERT_FALSE(second.has_value());
        EXPECT_TRUE(second.error().in_use);
        EXPECT_EQ(second.error().text, "Data folder " + folder().string() + " is in use by another agent" +
                                           (c.holder_named ? " " + holder : ""));
        // The one turned away wrote nothing: the record is as the change left it.
        EXPECT_EQ(fs::exists(record()) ? read_file(record()) : "(none)", before);
    }
}

}  // namespace
