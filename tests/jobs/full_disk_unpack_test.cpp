// An unpacking that does not fit, or that a kill cuts short, never leaves a cut file under an
// entry's own name: each entry is given its name only once whole. The run still succeeds, the archive stays
// at the destination, and the warning names the entry that did not fit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/own_files.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"
#include "jobs/packing.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::sha256_file;
using testing::local_job;

// A tmpfs of its own size mounted for a test's life: a real file system that fills up.
class SmallTmpfs {
  public:
    SmallTmpfs(const fs::path& at, const std::string& size) : at_(at) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    fs::path at_;
    bool mounted_ = false;
    std::string error_;
};

// Every name below `folder`, with a file's digest ("/" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[fs::relative(e.path(), folder).string()] = e.is_directory() ? "/" : sha256_file(e.path());
    return out;
}

bool archive_tests_whole(const fs::path& archive) {
    const std::string command = "unzip -tq '" + archive.string() + "' >/dev/null 2>&1";
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string text_rows(int rows) {
    std::string s;
    for (int i = 0; i < rows; ++i) s += "row," + std::to_string(i) + ",a text that compresses well enough\n";
    return s;
}

class FullDiskUnpack : public testing::DataFolderSandbox {};

TEST_F(FullDiskUnpack, AnEntryThatDoesNotFitLeavesNoCutFileAndTheWarningNamesIt) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // below in/<source>, 3 MiB or 12 MiB of random bytes
        std::string source;
        std::uint64_t size;
    };
    const std::vector<Case> cases = {
        {"one file of 12 MiB", {""}, "f.bin", 12u << 20},
        {"a folder of four files of 3 MiB",
         {"part0.bin", "part1.bin", "part2.bin", "part3.bin"},
         "dir",
         3u << 20},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = sandbox.path("out" + std::to_string(++n));
        // Room for the archive (random bytes do not shrink), not for its unpacked copy too.
        const SmallTmpfs disk(out, "20m");
        if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk.error();
        unsigned seed = 1;
        for (const auto& f : c.files) {
            const fs::path file =
                f.empty() ? sandbox.path("in/" + c.source) : sandbox.path("in/" + c.source + "/" + f);
            fs::create_directories(file.parent_path());
            kestrin::testing::write_random_file(file, c.size, seed++);
        }
        const fs::path source = sandbox.path("in/" + c.source);
        const std::string stem = fs::path(c.source).stem().string();
        Job job = local_job(source.string(), (out / (stem + ".zip")).string());
        job.compression = "";
        const auto before = logs.messages(testing::kExecutorTarget, "WARN").size();

        const auto result = execute_job(job, queue, std::nullopt, own_options());
        ASSERT_TRUE(result) << result.error();
        const auto transfer = queue.get_transfer(*platform::Uuid::parse(*result));
        ASSERT_TRUE(transfer);
        EXPECT_EQ(transfer->status, core::TransferStatus::completed);
        EXPECT_TRUE(archive_tests_whole(out / (stem + ".zip")))
            << "the archive stays whole at the destination";

        // What stands under an entry's name is that entry, whole; nothing else is left.
        const fs::path unpacked = out / stem;
        const auto found = tree_of(unpacked);
        std::vector<std::string> missing;
        for (const auto& f : c.files) {
            const std::string name = f.empty() ? c.source : f;
            const fs::path original = f.empty() ? source : source / f;
            const auto it = found.find(name);
            if (it == found.end()) {
                missing.push_back(name);
                continue;
            }
            EXPECT_EQ(it->second, sha256_file(original)) << name << " is cut under its own name";
        }
        EXPECT_EQ(found.size() + missing.size(), c.files.size())
            << "a temporary file was left in " << unpacked;
        ASSERT_FALSE(missing.empty()) << "the disk was expected to fill";

        // The warning names the entry that did not fit: the first one missing.
        const auto warns = logs.messages(testing::kExecutorTarget, "WARN");
        ASSERT_EQ(warns.size(), before + 1);
        bool named = false;
        for (const auto& name : missing)
            named = named ||
                    warns.back() == "Decompression failed: I/O error: " + (unpacked / name).string() +
                                        ": No space left on device (os error 28). File remains compressed.";
        EXPECT_TRUE(named) << warns.back();
        fs::remove_all(sandbox.path("in"));
    }
}

// Runs the packed job in a child process whose files may not grow past 1 MiB: the archive of
// compressible text fits, its unpacked copy does not, so the child is killed (SIGXFSZ) in the
// middle of writing the entry, as a kill while unpacking would.
void run_and_get_killed_while_unpacking(const Job& job, const fs::path& data) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{1u << 20, 1u << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        core::TransferQueue queue;
        ExecutorOptions options;
        core::OwnFiles own_files;
        own_files.add_data_folder(data);
        options.own_files = &own_files;
        (void)execute_job(job, queue, std::nullopt, options);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
}

// A new entry is written without a name, so a kill leaves nothing of it; an entry that
// replaces a file is written under a noted temporary name, which the next start removes.
TEST_F(FullDiskUnpack, AKillWhileUnpackingLeavesNoCutFileAndTheNextStartRemovesWhatItLeft) {
    struct Case {
        const char* name;
        std::string before;  // what out/N/f.txt held before the run; empty: nothing
        std::size_t leftovers;
    };
    const std::vector<Case> cases = {
        {"a new entry", "", 0},
        {"an entry over the user's file", "the user's older f.txt", 1},
    };
    sandbox.write_file("in/f.txt", text_rows(100000));  // about 5 MiB, a small archive
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "out" + std::to_string(++n);
        sandbox.write_file(out + "/f/keep.txt", "the user's own file");
        sandbox.write_file(out + "/f/.f.txt.kestrin-0123abcd", "the user's, named like a leftover");
        if (!c.before.empty()) sandbox.write_file(out + "/f/f.txt", c.before);
        const std::map<std::string, std::string> users = tree_of(sandbox.path(out + "/f"));
        Job job = local_job(p("in/f.txt"), p(out + "/f.zip"));
        job.compression = "";
        run_and_get_killed_while_unpacking(job, sandbox.path("data"));
        if (c.before.empty())
            EXPECT_FALSE(fs::exists(sandbox.path(out + "/f/f.txt")))
                << "a cut file stands under the entry's name";
        else
            EXPECT_EQ(kestrin::testing::read_file(sandbox.path(out + "/f/f.txt")), c.before)
                << "the file under the entry's name was cut";

        kestrin::testing::LogCapture sweep{"kestrin_agent::jobs::executor"};
        remove_packing_leftovers(sandbox.path("data"));
        EXPECT_EQ(tree_of(sandbox.path(out + "/f")), users) << "the leftover goes, the user's files stay";
        std::size_t removed = 0;
        for (const auto& line : sweep.messages(testing::kExecutorTarget, "INFO"))
            removed += line.starts_with("Removed leftover of an interrupted run: " + p(out + "/f/")) ? 1 : 0;
        EXPECT_EQ(removed, c.leftovers);
        EXPECT_TRUE(fs::is_empty(sandbox.path("data") / kArchiveRecordsFolder));
    }
}

}  // namespace
}  // namespace kestrin::jobs
