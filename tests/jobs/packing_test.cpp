// Packing of job transfers: which sources pack, the level mapping, the log lines,
// unpacking at local destinations only, and the local archive's removal.
#include "jobs/packing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/compression/zip.hpp"
#include "core/queue.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using core::CompressionLevel;
using kestrin::testing::LogCapture;
using kestrin::testing::read_file;
using testing::local_job;

using testing::kExecutorTarget;

// Builds 2000 rows that repeat the same text, so deflate shrinks the result sharply; the test at
// 140 relies on a reduction above 50%. The same bytes are also written under a .jpg name, so the
// jpg skip can depend only on the file type.
std::string csv_text() {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "row," + std::to_string(i) + ",some repeated text value\n";
    return s;
}

// An archive of the agent's own for `name` in `folder`: hidden, unique, never the
// user's "<stem>.zip".
bool is_job_archive(const fs::path& path, const fs::path& folder, const std::string& stem) {
    // regex_match must consume the whole remainder after "." + stem. For example,
    // ".report.kestrin-0a1b2c3d.zip" leaves ".kestrin-0a1b2c3d.zip" and matches, while
    // ".report.zip" leaves ".zip" and fails.
    static const std::regex kTail(R"(\.kestrin-[0-9a-f]{8}\.zip)");
    const std::string name = path.filename().string();
    // Because of the leading dot in head, a visible name such as "report.zip" can never pass, even
    // before the regex runs.
    const std::string head = "." + stem;
    // The parent comparison requires the archive to sit in the source's own folder; a well-named
    // archive anywhere else is rejected.
    return path.parent_path() == folder && name.starts_with(head) &&
           std::regex_match(name.substr(head.size()), kTail);
}

// Each test gets a fresh sandbox from SandboxTest and a LogCapture. Tests that loop over cases
// call logs.clear() so one case's lines are not counted in the next.
class PackingTest : public kestrin::testing::SandboxTest {
  protected:
    // Only messages under the executor target are returned, so the exact line lists and counts
    // below ignore any other logging.
    std::vector<std::string> lines() const { return logs.messages(kExecutorTarget); }
    LogCapture logs;
};

TEST_F(PackingTest, WhichSourcesPack) {
    const auto csv = sandbox.write_file("data/report.csv", csv_text());
    // The jpg holds compressible CSV text, so skipping it proves the decision comes from the
    // extension and not from the content.
    const auto jpg = sandbox.write_file("data/photo.jpg", csv_text());
    struct Case {
        std::string compression;
        fs::path source;
        bool packs;
        std::vector<std::string> lines;
    };
    // "<stem>.zip" beside the source is a name the user may own; every packing case checks that it
    // is never created.
    const std::string users_zip = (sandbox.path("data/report.zip")).string();
    // Empty, "zip", "store" and "gzip" all pack. Only the three listed spellings of "none" turn
    // packing off. The jpg is wanted but skipped with one log line. A missing source is wanted but
    // skipped silently.
    const std::vector<Case> cases = {
        {"", csv, true, {}},
        {"zip", csv, true, {}},
        {"store", csv, true, {}},
        {"gzip", csv, true, {}},
        {"none", csv, false, {}},
        {"NONE", csv, false, {}},
        {"None", csv, false, {}},
        {"", jpg, false, {"File type does not benefit from compression, skipping compression"}},
        {"", sandbox.path("data/missing.csv"), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compression + " " + c.source.string());
        logs.clear();
        Job job = local_job(c.source.string(), sandbox.path("out.csv").string());
        job.compression = c.compression;
        const PackingState state = pack_job_source(job);
        // wanted is false only for a four-character "none" spelling. The size test short-circuits,
        // so for example "" (size 0) and "gzip" (size 4 but not a none spelling) both give true,
        // even for the jpg and the missing file.
        EXPECT_EQ(state.wanted,
                  c.compression.size() != 4 ||
                      (c.compression != "none" && c.compression != "NONE" && c.compression != "None"));
        if (c.packs) {
            ASSERT_TRUE(state.archive);
            EXPECT_TRUE(is_job_archive(*state.archive, sandbox.path("data"), "report")) << *state.archive;
            // When an archive exists, the archive path replaces the source as the path handed to
            // the transfer.
            EXPECT_EQ(state.path_to_send, state.archive->string());
            EXPECT_FALSE(fs::exists(users_zip)) << "the user's own name is never taken";
            // Packing logs exactly two lines: the start line checked next, and the success line
            // whose format is checked in SuccessLineCarriesTheReduction.
            ASSERT_EQ(lines().size(), 2U);
            EXPECT_EQ(lines()[0], "Compressing source file '" + csv.string() + "' before transfer");
            remove_job_archive(state, false);
            EXPECT_FALSE(fs::exists(*state.archive));
        } else {
            EXPECT_FALSE(state.archive);
            // Without an archive the source path passes through unchanged, even when that file
            // does not exist.
            EXPECT_EQ(state.path_to_send, c.source.string());
            EXPECT_EQ(lines(), c.lines);
        }
    }
}

// Each case pins the enum value and its deflate level together, so changing either mapping is
// caught.
TEST_F(PackingTest, LevelMapping) {
    struct Case {
        std::optional<std::uint8_t> level;
        CompressionLevel expected;
        int deflate;
    };
    // Levels 1–3 map to fastest (1), 4–6 to default (6), and 7–9 to best (9). An absent level, 0,
    // and anything above 9 fall back to default: 10 and 255 give 6, not 9.
    const std::vector<Case> cases = {
        {std::nullopt, CompressionLevel::default_level(), 6},
        {0, CompressionLevel::default_level(), 6},
        {1, CompressionLevel::fastest(), 1},
        {2, CompressionLevel::fastest(), 1},
        {3, CompressionLevel::fastest(), 1},
        {4, CompressionLevel::default_level(), 6},
        {5, CompressionLevel::default_level(), 6},
        {6, CompressionLevel::default_level(), 6},
        {7, CompressionLevel::best(), 9},
        {8, CompressionLevel::best(), 9},
        {9, CompressionLevel::best(), 9},
        {10, CompressionLevel::default_level(), 6},
        {12, CompressionLevel::default_level(), 6},
        {255, CompressionLevel::default_level(), 6},
    };
    for (const auto& c : cases) {
        // The trace shows "absent" for the nullopt case, since there is no number to print.
        SCOPED_TRACE(c.level ? std::to_string(*c.level) : "absent");
        EXPECT_EQ(job_compression_level(c.level), c.expected);
        EXPECT_EQ(job_compression_level(c.level).deflate_level(), c.deflate);
    }
}

TEST_F(PackingTest, SuccessLineCarriesTheReduction) {
    // The result is the percent cut from the first size to the second. For 1,000,000 to 250,000
    // that is 750,000 saved, giving 75.
    EXPECT_EQ(reduction_percent(1'000'000, 250'000), 75U);
    // 3 to 2 saves one third, 33.3…, which is truncated to 33 rather than rounded.
    EXPECT_EQ(reduction_percent(3, 2), 33U) << "cut toward zero";
    // A zero original size gives 0 instead of dividing by zero, and a larger archive clamps to 0
    // rather than going negative.
    EXPECT_EQ(reduction_percent(0, 22), 0U);
    EXPECT_EQ(reduction_percent(100, 150), 0U) << "a larger archive shows no reduction";
    EXPECT_EQ(reduction_percent(UINT64_MAX, 1), 99U) << "no overflow";

    const auto csv = sandbox.write_file("report.csv", csv_text());
    Job job = local_job(csv.string(), sandbox.path("out.csv").string());
    job.compression = "";
    const PackingState state = pack_job_source(job);
    ASSERT_TRUE(state.archive);
    // The expected percent is recomputed from the real file sizes, so the logged figure must use
    // the same truncation as reduction_percent.
    const auto pct = reduction_percent(fs::file_size(csv), fs::file_size(*state.archive));
    EXPECT_GT(pct, 50U);
    EXPECT_EQ(lines().back(), "Compression successful: " + csv.string() + " -> " + state.archive->string() +
                                  " (" + std::to_string(pct) + "% reduction)");
}

// A folder source with no visible file is a lasting failure: nothing is archived, nothing is sent,
// and the executor reports it.
TEST_F(PackingTest, FolderWhoseFilesAreAllHiddenFailsSayingSo) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string folder;
    };
    // The second case has a visibly named file, but it is still hidden because a folder on its
    // path (".cache") starts with '.'.
    const std::vector<Case> cases = {
        {"hidden files", {"a/.hidden", "a/.git/config"}, "a"},
        {"below a hidden folder", {".cache/b/report.csv"}, ".cache/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        for (const auto& f : c.files) sandbox.write_file(f, csv_text());
        Job job = local_job(sandbox.path(c.folder).string(), sandbox.path("out").string());
        job.compression = "";
        const PackingState state = pack_job_source(job);
        EXPECT_FALSE(state.archive);
        // A folder cannot be sent unpacked: the attempt fails with what the packing found,
        // the same way every time until a file is visible or hidden files are packed.
        const std::string error = "every file in '" + job.source +
                                  "' is hidden (its name or a folder on its path starts with '.') and "
                                  "include_hidden is off: there is nothing to send";
        EXPECT_EQ(state.failure, error);
        // retryable is false, so the executor classifies the run as lasting (checked at 179)
        // instead of retrying.
        EXPECT_FALSE(state.retryable);
        EXPECT_EQ(lines().back(), "Compression failed, nothing is sent: " + error);
        // The packed folder's parent is scanned for any ".kestrin-" entry, so a failed pack leaves
        // no partial archive behind.
        for (const auto& e : fs::directory_iterator(sandbox.path(c.folder).parent_path())) {
            EXPECT_EQ(e.path().filename().string().find(".kestrin-"), std::string::npos) << e.path();
        }

        core::TransferQueue queue;
        // execute_job_with_kind is used here because it exposes the FailureKind along with the
        // message.
        const auto run = execute_job_with_kind(job, queue, std::nullopt);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message, "Transfer failed: " + error);
        EXPECT_EQ(run.error().kind, FailureKind::lasting);
        // The destination is never created, because the run stops before any transfer.
        EXPECT_FALSE(fs::exists(sandbox.path("out")));
    }
}

TEST_F(PackingTest, LocalJobIsUnpackedAtTheDestinationAndTheArchiveRemoved) {
    const auto csv = sandbox.write_file("data/report.csv", csv_text());
    // The destination folder must exist before the run, since the job copies to out/report.csv.
    fs::create_directories(sandbox.path("out"));
    Job job = local_job(csv.string(), sandbox.path("out/report.csv").string());
    job.compression = "";
    core::TransferQueue queue;
    auto result = execute_job(job, queue, std::nullopt);
    ASSERT_TRUE(result) << result.error();

    // Exactly one success line is expected, so the job packs once.
    ASSERT_EQ(logs.count("Compression successful: "), 1U);
    // The success line is the second executor message, after "Compressing …".
    const std::string success = logs.messages(kExecutorTarget)[1];
    // The archive path is cut out between " -> " and " (". For "Compression successful: a -> b
    // (75% reduction)", the start is just past " -> " and the length runs up to " (", which yields
    // "b".
    const fs::path archive =
        success.substr(success.find(" -> ") + 4, success.find(" (") - success.find(" -> ") - 4);
    EXPECT_TRUE(is_job_archive(archive, sandbox.path("data"), "report")) << archive;
    EXPECT_FALSE(fs::exists(archive)) << "the local archive is removed after success";
    // Counting entries shows that data/ holds only report.csv again once the archive has been
    // removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.path("data")), fs::directory_iterator()), 1)
        << "nothing is left beside the source";
    // The destination file still holds the ZIP bytes after unpacking; extracting it into check
    // proves the archive arrived whole.
    EXPECT_TRUE(core::compression::extract_archive(job.destination, sandbox.path("check")))
        << "the archive's bytes arrived";
    // Unpacking goes into a folder named after the destination's stem: out/report.csv becomes
    // out/report/, which holds report.csv.
    EXPECT_EQ(read_file(sandbox.path("out/report/report.csv")), csv_text());
    const auto all = lines();
    // The last three lines must appear in this order: decompress, report the file count, then
    // remove the local archive.
    const std::vector<std::string> tail(all.end() - 3, all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Decompressing transferred file at '" + job.destination + "'",
                                              "Decompression successful: 1 files extracted to '" +
                                                  sandbox.path("out/report").string() + "'",
                                              "Removed compressed file: " + archive.string()}));
}

TEST_F(PackingTest, RemoteDestinationIsNeverUnpackedLocally) {
    // A local file that happens to carry the remote path, and is a ZIP archive too.
    const auto csv = sandbox.write_file("report.csv", csv_text());
    // The destination is empty because this job is only used to produce an archive to copy.
    Job local = local_job(csv.string(), "");
    local.compression = "";
    const PackingState packed = pack_job_source(local);
    ASSERT_TRUE(packed.archive);
    const fs::path lookalike = sandbox.path("upload.csv");
    // The copy is a real ZIP sitting at the path that stands for the remote destination, so any
    // local unpacking would succeed if it were attempted.
    fs::copy_file(*packed.archive, lookalike);

    for (const std::string protocol : {"ftp", "ftps", "sftp"}) {
        SCOPED_TRACE(protocol);
        logs.clear();
        Job job = local_job(csv.string(), lookalike.string());
        job.protocol = protocol;
        // For remote protocols the destination is not treated as a local file. The log reports it
        // as not found, and the file stays compressed.
        unpack_job_transfer(job, packed);
        EXPECT_EQ(lines(),
                  (std::vector<std::string>{"Decompressing transferred file at '" + lookalike.string() + "'",
                                            "Decompression failed: File not found: " + lookalike.string() +
                                                ". File remains compressed."}));
        // Creating no "upload" folder shows that nothing was extracted beside the lookalike.
        EXPECT_FALSE(fs::exists(sandbox.path("upload")));
    }

    logs.clear();
    // The same state with its archive cleared stands for a transfer that was sent unpacked.
    PackingState not_packed = packed;
    not_packed.archive.reset();
    unpack_job_transfer(local, not_packed);
    EXPECT_TRUE(lines().empty()) << "nothing sent packed, nothing unpacked";
    // The archive made at 217 is removed from disk here.
    remove_job_archive(packed, false);
}

TEST_F(PackingTest, FailedCopyRemovesTheArchiveAndTheRetryPacksAgainFromTheStart) {
    const auto csv = sandbox.write_file("report.csv", csv_text());
    Job job = local_job(csv.string(), sandbox.path("out.csv").string());
    job.compression = "";
    // The script makes the first wrapped handler call fail with a connection reset, so the
    // executor retries. The recording sleeper absorbs the backoff, so the test does not wait.
    auto script = std::make_shared<testing::Script>();
    script->push(testing::fail_with("Connection reset by peer", 4096));
    testing::RecordingSleeper sleeper;
    ExecutorOptions options;
    options.sleep = sleeper.fn();
    options.wrap_handler = testing::wrap_with(script);
    core::TransferQueue queue;
    auto result = execute_job(job, queue, std::nullopt, options);
    ASSERT_TRUE(result) << result.error();

    const auto calls = script->calls();
    // Two calls are expected: the failed attempt and one successful retry.
    ASSERT_EQ(calls.size(), 2U);
    const std::string archive = calls[0].source;
    EXPECT_TRUE(is_job_archive(archive, sandbox.root(), "report")) << archive;
    EXPECT_TRUE(is_job_archive(calls[1].source, sandbox.root(), "report")) << calls[1].source;
    EXPECT_NE(calls[1].source, archive) << "every attempt packs under a new name";
    EXPECT_EQ(calls[1].method, "transfer") << "a new archive never continues an earlier one's bytes";
    // Packing runs once per attempt, so the start line appears twice.
    EXPECT_EQ(logs.count("Compressing source file '" + csv.string() + "' before transfer"), 2U);
    // The first archive is deleted right after its failed attempt, before the retry packs again.
    EXPECT_EQ(logs.count("Removed compressed file after failure: " + archive), 1U);
    EXPECT_EQ(logs.count("Resuming transfer from checkpoint offset"), 0U);
    EXPECT_FALSE(fs::exists(archive));
    // The retry's archive is also removed once the job succeeds, so neither attempt leaves a file
    // behind.
    EXPECT_FALSE(fs::exists(calls[1].source));
}

TEST_F(PackingTest, RemovalFailureIsOnlyAWarning) {
    // busy.zip is a non-empty folder, so removing it as the archive fails with an OS error.
    sandbox.write_file("busy.zip/inside", "x");  // a non-empty folder cannot be removed as a file
    PackingState state;
    state.wanted = true;
    state.archive = sandbox.path("busy.zip");
    // The failure produces a single log line carrying the OS message, and the call returns
    // normally.
    remove_job_archive(state, true);
    EXPECT_EQ(lines(),
              std::vector<std::string>{"Failed to remove compressed file '" + state.archive->string() +
                                       "': Directory not empty (os error 39)"});
    logs.clear();
    state.archive = sandbox.path("gone.zip");
    remove_job_archive(state, true);
    // A path that no longer exists is skipped with no log line at all.
    EXPECT_TRUE(lines().empty()) << "an archive that no longer exists is left alone";
}

}  // namespace
}  // namespace kestrin::jobs
