// A packed job through the real executor on the real file system: it never writes over
// its own source, a stop at any stage leaves nothing beside the source and blocks no
// later run, and no file on the way is readable by more people than the source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <stop_token>

#include "core/compression/zip.hpp"
#include "core/queue.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"
#include "jobs/packing.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using testing::local_job;

// Each row carries its own index, so the text differs from row to row yet repeats enough to pack
// small; text_of(2) gives two lines, "row,0,…" and "row,1,…", each ending in a newline.
std::string text_of(int rows) {
    std::string s;
    for (int i = 0; i < rows; ++i) s += "row," + std::to_string(i) + ",a text that compresses well\n";
    return s;
}

// Lists only the direct entries of `folder`, by file name and not recursively, so the tests can
// tell whether anything new appeared beside a source. The throwing std::filesystem iterator fails
// the test if `folder` does not exist.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// stat follows symlinks, so this is the mode of the file a link points to. The 07777 mask keeps
// the permission bits plus setuid, setgid and sticky, and drops the file type: a regular file with
// st_mode 0100600 gives 0600. If stat fails, a failure is recorded and the zeroed struct yields 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class PackingRoadTest : public testing::ExecutorSandbox {
  protected:
    // The job copies `source` to `destination` locally, with compression set to the empty string
    // as every case here uses.
    Job packed_job(const fs::path& source, const fs::path& destination) const {
        Job job = local_job(source.string(), destination.string());
        job.compression = "";
        return job;
    }
    // Every file below `folder` with its content, by its path below it.
    static std::map<std::string, std::string> tree(const fs::path& folder) {
        // Only regular files are listed, so folders, empty ones included, and symlinks are left
        // out. Comparing two results checks paths and bytes but not modes.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read_file(e.path());
        }
        return out;
    }
};

// The hard link and the symlink name the same file by other paths. The refusal therefore has to
// compare file identity, not path text, as the "." and ".." spellings also show.
TEST_F(PackingRoadTest, AJobOntoItsOwnSourceIsRefusedAndTheSourceStaysAsItWas) {
    const std::string content = text_of(2000);
    const fs::path source = sandbox.write_file("data/report.csv", content);
    fs::create_hard_link(source, sandbox.path("data/notes.csv"));
    fs::create_symlink(source, sandbox.path("data/alias.csv"));
    struct Case {
        std::string destination;
    };
    const std::vector<Case> cases = {
        {source.string()},     {p("data/./report.csv")}, {p("data/../data/report.csv")},
        {p("data/notes.csv")}, {p("data/alias.csv")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        // Cleared for each case so that the count of "Compressing source file" below covers this
        // run only.
        logs.clear();
        auto result = execute_job(packed_job(source, c.destination), queue, std::nullopt, options());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Transfer failed: Destination path invalid: " + c.destination +
                                      " is the source file itself");
        EXPECT_EQ(read_file(source), content) << "the source is byte-identical";
        EXPECT_EQ(names_in(sandbox.path("data")),
                  (std::set<std::string>{"report.csv", "notes.csv", "alias.csv"}))
            << "nothing was packed beside the source";
        // No compression line means the refusal came before any packing started.
        EXPECT_EQ(logs.count("Compressing source file"), 0U);
    }
}

// The unpacked copy lands in a folder named after the destination's stem. For example, "batch.bin"
// unpacks into "batch", which is the source folder. "out.csv" unpacks into "out", where the entry
// report.csv becomes out/report.csv, the source file itself.
TEST_F(PackingRoadTest, ADestinationWhoseUnpackingWouldWriteOverTheSourceIsRefused) {
    sandbox.write_file("batch/a.txt", text_of(100));
    sandbox.write_file("batch/sub/b.txt", text_of(200));
    const fs::path file = sandbox.write_file("out/report.csv", text_of(300));
    struct Case {
        fs::path source;
        std::string destination;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {sandbox.path("batch"), p("batch/copy.zip"),
         p("batch/copy.zip") + " lies inside the source folder " + p("batch")},
        {sandbox.path("batch"), p("batch/sub/copy.zip"),
         p("batch/sub/copy.zip") + " lies inside the source folder " + p("batch")},
        // Unpacked beside the destination, into the folder the source is.
        {sandbox.path("batch"), p("batch.bin"),
         "unpacking " + p("batch.bin") + " would write over the source " + p("batch")},
        // The unpacked file would be the source itself: out.csv unpacks to out/report.csv.
        {file, p("out.csv"), "unpacking " + p("out.csv") + " would write over the source " + file.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const auto before_batch = tree(sandbox.path("batch"));
        const auto before_out = tree(sandbox.path("out"));
        auto result = execute_job(packed_job(c.source, c.destination), queue, std::nullopt, options());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Transfer failed: Destination path invalid: " + c.refusal);
        EXPECT_EQ(tree(sandbox.path("batch")), before_batch);
        EXPECT_EQ(tree(sandbox.path("out")), before_out);
        // Beyond "home", which the sandbox root already holds, only batch and out may stand at the
        // top, so no archive or temporary file was left there.
        auto top = names_in(sandbox.root());
        top.erase("home");
        EXPECT_EQ(top, (std::set<std::string>{"batch", "out"}));
    }
}

// Where a stop request comes: after the first file packed, while the copy runs, or
// after the first file unpacked.
enum class Stage { packing, copy, unpacking };

// on_archive_file is counted once per file packed and once per file unpacked. With three files,
// calls 1 to 3 come while packing and call 4 is the first file unpacked once the copy is done. So
// "unpacking" stops after 1 of the 3 files, as the expected log line says.
TEST_F(PackingRoadTest, AStopAtAnyStageLeavesNothingBesideTheSourceAndTheNextRunCompletes) {
    for (int i = 0; i < 3; ++i)
        sandbox.write_file("in/batch/f" + std::to_string(i) + ".txt", text_of(500 + i));
    const fs::path source = sandbox.path("in/batch");
    const auto source_tree = tree(source);
    struct Case {
        Stage stage;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Stage::packing, kStoppedPackingText},
        // The copy itself sees the stop and ends before its destination is touched.
        {Stage::copy, "Transfer failed: Transfer failed: Transfer stopped before it finished"},
        {Stage::unpacking, kStoppedUnpackingText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stage));
        // Each case starts without the unpacked copy of the case before it.
        fs::remove_all(sandbox.path("out"));
        const Job job = packed_job(source, sandbox.path("out/batch.zip"));

        std::stop_source stop;
        // The script wraps the protocol handler, so on_copy fires when the copy begins. Setting
        // `copied` there separates the packing callbacks from the unpacking ones.
        auto script = std::make_shared<testing::Script>();
        ExecutorOptions stopping = options();
        stopping.stop = stop.get_token();
        stopping.wrap_handler = testing::wrap_with(script);
        std::atomic<int> files{0};
        bool copied = false;
        stopping.on_archive_file = [&] {
            const int n = ++files;
            if (c.stage == Stage::packing && n == 1) stop.request_stop();
            if (c.stage == Stage::unpacking && copied && n == 4) stop.request_stop();
        };
        script->on_copy = [&] {
            copied = true;
            if (c.stage == Stage::copy) stop.request_stop();
        };
        auto stopped = execute_job(job, queue, std::nullopt, stopping);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), c.error);
        EXPECT_EQ(names_in(sandbox.path("in")), std::set<std::string>{"batch"})
            << "no archive and no temporary file beside the source";
        EXPECT_EQ(tree(source), source_tree);
        if (c.stage == Stage::unpacking) {
            EXPECT_EQ(
                logs.count("Decompression failed: Stopped after 1 of 3 files. File remains compressed."), 1U);
        }
        // The transfer is looked up by the job's own id. It must read as failed even though files
        // were already unpacked.
        const auto held = queue.get_transfer(*platform::Uuid::parse(job.id));
        ASSERT_TRUE(held);
        EXPECT_EQ(held->status, core::TransferStatus::failed) << "a stopped run is not reported done";

        // The same job rerun without a stop must complete and unpack an exact tree. This shows the
        // stopped run left nothing in its way.
        auto again = execute_job(job, queue, std::nullopt, options());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(tree(sandbox.path("out/batch")), source_tree);
        EXPECT_EQ(names_in(sandbox.path("in")), std::set<std::string>{"batch"});
    }
}

TEST_F(PackingRoadTest, LeftoversBesideTheSourceNeverBlockARunAndTheUsersZipIsNotTouched) {
    const fs::path source = sandbox.path("in/batch");
    sandbox.write_file("in/batch/a.txt", text_of(300));
    // What a killed run of an earlier version left, a user's own archive of the same
    // name, and what a killed run leaves now.
    const fs::path users = sandbox.write_file("in/batch.zip", "");
    const fs::path stray = sandbox.write_file("in/.batch.kestrin-0a1b2c3d.zip", "");
    const fs::path stray_temp = sandbox.write_file("in/.batch.kestrin-0a1b2c3d.zip.Ab12Cd", "partial");
    // The second run repeats the first over its own finished output and over the same strays, so
    // neither blocks a later run.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto result =
            execute_job(packed_job(source, sandbox.path("out/batch.zip")), queue, std::nullopt, options());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(read_file(sandbox.path("out/batch/a.txt")), text_of(300));
        EXPECT_EQ(read_file(users), "") << "the user's batch.zip is left alone";
        // Nobody recorded the strays as the agent's: whatever their names, they stay, and they
        // are not in the run's way.
        EXPECT_EQ(names_in(sandbox.path("in")),
                  (std::set<std::string>{"batch", "batch.zip", stray.filename().string(),
                                         stray_temp.filename().string()}));
        // The strays keep their exact bytes, so no run opened or truncated them.
        EXPECT_EQ(read_file(stray), "");
        EXPECT_EQ(read_file(stray_temp), "partial");
    }
}

// The source is readable only by its owner. Each copy on the way must have exactly 0600, no wider.
TEST_F(PackingRoadTest, APrivateSourceStaysPrivateEverywhereOnTheRoad) {
    const fs::path payroll = sandbox.write_file("in/payroll.csv", text_of(1000));
    fs::permissions(payroll, fs::perms(0600));
    auto script = std::make_shared<testing::Script>();
    std::optional<unsigned> archive_mode;
    // The last handler call's source is the archive written beside the source, and its mode is
    // read while the copy is in progress.
    script->on_copy = [&] { archive_mode = mode_of(script->calls().back().source); };
    ExecutorOptions watched = options();
    watched.wrap_handler = testing::wrap_with(script);
    auto result =
        execute_job(packed_job(payroll, sandbox.path("out/payroll.csv")), queue, std::nullopt, watched);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(archive_mode, 0600u) << "the archive beside the source";
    EXPECT_EQ(mode_of(sandbox.path("out/payroll.csv")), 0600u) << "the archive at the destination";
    // The destination out/payroll.csv unpacks into out/payroll, with the entry keeping its name.
    EXPECT_EQ(mode_of(sandbox.path("out/payroll/payroll.csv")), 0600u) << "the unpacked file";
}

TEST_F(PackingRoadTest, EveryUnpackedFileAndFolderGetsItsSourcesBitsBack) {
    const fs::path source = sandbox.path("in/tools");
    struct Case {
        std::string rel;
        unsigned mode;
        bool folder;
    };
    const std::vector<Case> cases = {
        {"keys.txt", 0600, false}, {"run.sh", 0750, false},          {"notes.txt", 0644, false},
        {"private", 0700, true},   {"private/key.pem", 0400, false}, {"shared", 0755, true},
    };
    for (const auto& c : cases) {
        if (c.folder)
            fs::create_directories(source / c.rel);
        else
            sandbox.write_file("in/tools/" + c.rel, text_of(50));
    }
    // Modes are set only after every file is written, so 0400 and 0700 cannot block writing the
    // content. The 0700 on "private" still lets its owner change key.pem inside it.
    for (const auto& c : cases) fs::permissions(source / c.rel, fs::perms(c.mode));
    // The source folder itself gets 0750. The expectation below shows that this mode is not what
    // the unpacked top folder gets.
    fs::permissions(source, fs::perms(0750));
    auto result =
        execute_job(packed_job(source, sandbox.path("out/tools.zip")), queue, std::nullopt, options());
    ASSERT_TRUE(result) << result.error();
    // The archive holds no entry for the folder itself: the folder unpacked from it is
    // no wider than the archive, which is no more readable than keys.txt in it.
    EXPECT_EQ(mode_of(sandbox.path("out/tools")), 0700u);
    EXPECT_EQ(mode_of(sandbox.path("out/tools.zip")), 0600u) << "no more readable than keys.txt in it";
    for (const auto& c : cases) {
        EXPECT_EQ(mode_of(sandbox.path("out/tools") / c.rel), c.mode) << c.rel;
    }
}

// wait_for_running with a zero wait is read here as the number of transfers still counted as
// running.
TEST_F(PackingRoadTest, TheTransferCountsAsRunningUntilItsUnpackingEnds) {
    sandbox.write_file("in/batch/a.txt", text_of(100));
    sandbox.write_file("in/batch/b.txt", text_of(100));
    auto script = std::make_shared<testing::Script>();
    bool copied = false;
    script->on_copy = [&] { copied = true; };
    std::vector<std::size_t> running_while_unpacking;
    ExecutorOptions watched = options();
    watched.wrap_handler = testing::wrap_with(script);
    watched.on_archive_file = [&] {
        // Only the callbacks after the copy are recorded, so the samples are the two unpacked
        // files a.txt and b.txt, giving {1, 1}.
        if (copied) running_while_unpacking.push_back(queue.wait_for_running(std::chrono::milliseconds(0)));
    };
    auto result = execute_job(packed_job(sandbox.path("in/batch"), sandbox.path("out/batch.zip")), queue,
                              std::nullopt, watched);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(running_while_unpacking, (std::vector<std::size_t>{1, 1}))
        << "a shutdown waits for the unpacking";
    // Once execute_job returns, nothing is counted as running any more.
    EXPECT_EQ(queue.wait_for_running(std::chrono::milliseconds(0)), 0U);
}

}  // namespace
}  // namespace kestrin::jobs
