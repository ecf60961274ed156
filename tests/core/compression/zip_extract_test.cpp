// Unpacking: round trips, hostile entry names, symlinks in the output tree,
// link entries and archives that claim more than they hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/compression/zip.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/unique_fd.hpp"
#include "zip_test_util.hpp"

namespace kestrin::core::compression {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::RawEntry;
using kestrin::testing::read_file;
using kestrin::testing::SandboxTest;
using kestrin::testing::sha256_file;
using kestrin::testing::write_archive;
using kestrin::testing::write_random_file;

// Every path below `root`, relative, folders with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
    // The recursive iterator does not descend through folder links by default. A link to a folder
    // is therefore listed once, without a trailing slash.
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), root).string();
        if (it->is_directory() && !it->is_symlink()) rel += "/";
        out.insert(rel);
    }
    return out;
}

TEST(SanitizeEntryNameTest, ConfinesNames) {
    // Per the table, backslashes become "/", and drive prefixes and leading slashes go. Each ".."
    // is cut out where it stands. "a..b.txt" loses its ".." to give "ab.txt". "...." loses two to
    // give "". In "a/../../b" only the dots go, leaving "a///b".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b.txt", "a/b.txt"},
        {"a\\b.txt", "a/b.txt"},
        {"a..b.txt", "ab.txt"},
        {"../../x", "x"},
        {"..\\..\\y", "y"},
        {"/etc/x", "etc/x"},
        {"D:/x", "x"},
        {"c:\\win\\x", "win/x"},
        {"/", ""},
        {"....", ""},
        {"...", "."},
        {"//server/share/f", "server/share/f"},
        {"a/../../b", "a///b"},
        {"", ""},
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(sanitize_entry_name(raw), expected) << raw;
    }
}

using ExtractTest = SandboxTest;

TEST_F(ExtractTest, RoundTripIntoTheFolderNamedAfterTheArchive) {
    write_random_file(sandbox.path("batch/one.bin"), 300000, 7);
    write_random_file(sandbox.path("batch/sub/two.bin"), 70000, 8);
    sandbox.write_file("batch/sub/deeper/three.txt", "three");
    fs::create_directories(sandbox.path("batch/empty"));
    // Packs the whole "batch" folder, including the empty subfolder.
    auto packed = compress_file(CompressionConfig{}, sandbox.path("batch"));
    ASSERT_TRUE(packed) << packed.error().message();

    // As after an upload: the archive arrives under the destination's name.
    fs::create_directories(sandbox.path("dest"));
    // The archive is copied in as "batch.zip", so the output folder is derived by dropping the
    // extension: dest/batch.
    fs::copy_file(packed->archive_path, sandbox.path("dest/batch.zip"));
    auto result = extract_archive(sandbox.path("dest/batch.zip"));
    ASSERT_TRUE(result) << result.error().message();

    EXPECT_EQ(result->output_folder, sandbox.path("dest/batch"));
    // Three regular files. The empty folder is recreated but not counted.
    EXPECT_EQ(result->files_extracted, 3u);
    // The last 5 bytes are "three".
    EXPECT_EQ(result->bytes_extracted, 300000u + 70000u + 5u);
    EXPECT_EQ(result->archive_size, fs::file_size(packed->archive_path));
    EXPECT_EQ(tree(result->output_folder),
              (std::set<std::string>{"one.bin", "sub/", "sub/two.bin", "sub/deeper/", "sub/deeper/three.txt",
                                     "empty/"}));
    EXPECT_EQ(sha256_file(sandbox.path("dest/batch/one.bin")), sha256_file(sandbox.path("batch/one.bin")));
    EXPECT_EQ(sha256_file(sandbox.path("dest/batch/sub/two.bin")),
              sha256_file(sandbox.path("batch/sub/two.bin")));
    // Unpacking leaves the archive where it was.
    EXPECT_TRUE(fs::exists(sandbox.path("dest/batch.zip")));
}

TEST_F(ExtractTest, HostileNamesStayInsideTheOutputFolder) {
    // Deep enough that "../../x" would still land inside the sandbox, never in the shared /tmp.
    const auto archive = sandbox.path("deep/work/hostile.zip");
    fs::create_directories(archive.parent_path());
    write_archive(archive, {
                               {"a\\b.txt", "1"},
                               {"a..b.txt", "2"},
                               {"../../x", "3"},
                               {"/etc/passwd", "4"},
                               {"D:/drive.txt", "5"},
                               {"..\\..\\win.txt", "6"},
                               {"/", ""},
                           });
    const auto out = sandbox.path("deep/work/out");
    auto result = extract_archive(archive, out);
    ASSERT_TRUE(result) << result.error().message();
    // Seven entries but six files: "/" cleans to the empty name and yields nothing.
    EXPECT_EQ(result->files_extracted, 6u);
    EXPECT_EQ(tree(out), (std::set<std::string>{"a/", "a/b.txt", "ab.txt", "x", "etc/", "etc/passwd",
                                                "drive.txt", "win.txt"}));
    EXPECT_EQ(read_file(out / "a/b.txt"), "1");
    EXPECT_EQ(read_file(out / "etc/passwd"), "4");
    // Nothing landed beside or above the output folder.
    EXPECT_EQ(tree(sandbox.path("deep/work")).size(), tree(out).size() + 2);  // + out/ and hostile.zip
    EXPECT_FALSE(fs::exists(sandbox.path("deep/x")));
    EXPECT_FALSE(fs::exists(sandbox.path("x")));
}

TEST_F(ExtractTest, NeverWritesThroughASymlinkInTheOutputTree) {
    const auto outside = sandbox.write_file("outside/victim.txt", "untouched");
    const auto out = sandbox.path("out");
    fs::create_directories(out);
    // One link in the output folder points to a folder outside it, the other to a file outside it.
    fs::create_symlink(sandbox.path("outside"), out / "dir");
    fs::create_symlink(outside, out / "file.txt");

    struct Case {
        std::string entry;
        fs::path reported;
    };
    // The cases go through the folder link to an existing file, through it into a new subfolder,
    // and onto the file link itself. Each refusal names the path on the output side, not the
    // link's target.
    const std::vector<Case> cases = {
        {"dir/victim.txt", out / "dir/victim.txt"},
        {"dir/new/planted.txt", out / "dir/new/planted.txt"},
        {"file.txt", out / "file.txt"},
    };
    for (const auto& c : cases) {
        const auto archive = sandbox.path("a.zip");
        // The same archive path is rewritten for each case, holding one entry.
        write_archive(archive, {{c.entry, "evil"}});
        auto result = extract_archive(archive, out);
        ASSERT_FALSE(result) << c.entry;
        EXPECT_EQ(result.error().message(), "Directory traversal detected: " + c.reported.string())
            << c.entry;
    }
    // After all three refusals, the outside file and its folder are as they were.
    EXPECT_EQ(read_file(outside), "untouched");
    EXPECT_EQ(tree(sandbox.path("outside")), (std::set<std::string>{"victim.txt"}));
}

TEST_F(ExtractTest, LinkEntriesBecomePlainFiles) {
    const auto archive = sandbox.path("links.zip");
    // 0120777 gives the first entry a symbolic-link type in its Unix mode. Its content is the
    // link's target text.
    write_archive(archive, {{"link", "/etc/passwd", 0120777}, {"after.txt", "after"}});
    auto result = extract_archive(archive, sandbox.path("out"));
    ASSERT_TRUE(result) << result.error().message();
    // symlink_status does not follow links, so "regular" here means no link was made and the
    // target text became plain file content.
    EXPECT_EQ(fs::symlink_status(sandbox.path("out/link")).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(sandbox.path("out/link")), "/etc/passwd");
    EXPECT_EQ(result->files_extracted, 2u);
}

TEST_F(ExtractTest, RefusesArchivesThatClaimMoreThanTheyCanHold) {
    const auto bomb = sandbox.path("bomb.zip");
    // The header claims 4000000000 bytes for a four-byte content.
    kestrin::testing::write_lying_archive(bomb, "tiny", 4000000000u);
    auto result = extract_archive(bomb, sandbox.path("out"));
    ASSERT_FALSE(result);
    const auto size = fs::file_size(bomb);
    // The limit is the archive's size times 1100 plus 1 << 20 = 1048576. A 150-byte archive, for
    // example, would allow 165000 + 1048576 = 1213576 bytes.
    EXPECT_EQ(result.error().message(),
              "Compression failed: Archive entries would expand to 4000000000 bytes, more than " +
                  std::to_string(size * 1100 + (1 << 20)) + " bytes allowed for an archive of " +
                  std::to_string(size) + " bytes");
    // The refusal comes before any entry is written.
    EXPECT_TRUE(fs::is_empty(sandbox.path("out")));

    // An entry holding more than its header says is cut off, and what was cut off never
    // stands under the entry's name (nor under a temporary one).
    const auto liar = sandbox.path("liar.zip");
    // The opposite lie: 5000 bytes are stored while the header claims 10.
    kestrin::testing::write_lying_archive(liar, std::string(5000, 'z'), 10);
    auto lied = extract_archive(liar, sandbox.path("out2"));
    ASSERT_FALSE(lied);
    EXPECT_TRUE(fs::is_empty(sandbox.path("out2")));
    EXPECT_EQ(lied.error().message(), "ZIP error: Zip archive inconsistent");

    // A real archive at deflate's best ratio passes.
    sandbox.write_file("zeros/zeros.txt", std::string(8 << 20, '\0'));
    auto packed = compress_file(CompressionConfig{}, sandbox.path("zeros/zeros.txt"));
    ASSERT_TRUE(packed) << packed.error().message();
    auto ok = extract_archive(packed->archive_path, sandbox.path("zeros-out"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->bytes_extracted, 8u << 20);
}

// Each file is written under a temporary name and renamed into place once whole: an entry
// that fails leaves what its name held as it was, and one that succeeds replaces the name
// alone, never writing through it into another name of the file that was there.
TEST_F(ExtractTest, AnEntryReplacesWhatItsNameHeldOnlyOnceWhole) {
    // Fails half-way: the old copy stays, whole, and no temporary file is left beside it.
    const auto liar = sandbox.path("liar.zip");
    kestrin::testing::write_lying_archive(liar, std::string(5000, 'z'), 10);
    // The lying archive's entry lands on bomb.bin, so this earlier file is what the failure must
    // leave whole.
    sandbox.write_file("kept/bomb.bin", "the old copy");
    ASSERT_FALSE(extract_archive(liar, sandbox.path("kept")));
    EXPECT_EQ(read_file(sandbox.path("kept/bomb.bin")), "the old copy");
    // bomb.bin is the only name left: no temporary file remains.
    EXPECT_EQ(tree(sandbox.path("kept")), std::set<std::string>{"bomb.bin"});

    struct Case {
        const char* name;
        std::uint32_t recorded;  // 0: the entry records no bits
        unsigned old_bits;
        unsigned new_bits;
    } cases[] = {
        {"recorded bits win", 0100640, 0666, 0640},
        {"no bits recorded: the old file's stay, never widened", 0, 0600, 0600},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "batch" + std::to_string(++n);
        const auto archive = sandbox.path(tag + ".zip");
        write_archive(archive, {{"report.csv", "the new rows", c.recorded}});
        const auto old = sandbox.write_file(tag + "/report.csv", "the old rows");
        ASSERT_EQ(::chmod(old.c_str(), c.old_bits), 0);
        const auto other = sandbox.path(tag + "-other-name.csv");
        // The hard link gives the old file a second name. If that name still reads the old rows, a
        // new file replaced "report.csv" rather than the old file's data being rewritten.
        fs::create_hard_link(old, other);
        // With no output folder given, it is derived from the archive's name: batchN.zip unpacks
        // into batchN.
        auto result = extract_archive(archive);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(read_file(old), "the new rows");
        EXPECT_EQ(read_file(other), "the old rows") << "written through another name of the old file";
        EXPECT_EQ(fs::status(old).permissions() & fs::perms::mask, static_cast<fs::perms>(c.new_bits));
        // No temporary name is left beside the report.
        EXPECT_EQ(tree(sandbox.path(tag)), std::set<std::string>{"report.csv"});
    }
}

TEST_F(ExtractTest, FailureCases) {
    // Missing archive.
    auto missing = extract_archive(sandbox.path("none.zip"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "File not found: " + sandbox.path("none.zip").string());

    // Not an archive: ZIP error after the output folder was made.
    const auto text = sandbox.write_file("data.csv", "a,b\n");
    auto not_zip = extract_archive(text);
    ASSERT_FALSE(not_zip);
    EXPECT_EQ(not_zip.error().message(), "ZIP error: Not a zip archive");
    // The folder "data", derived from data.csv, stays after the failure.
    EXPECT_TRUE(fs::is_directory(sandbox.path("data")));

    // No extension: the output folder is the archive itself, so the first entry fails...
    const auto bare = sandbox.path("bare");
    // With no extension, the derived output path is the archive file itself. Creating the first
    // entry under a regular file fails with "Not a directory".
    write_archive(bare, {{"f.txt", "x"}});
    auto bare_result = extract_archive(bare);
    ASSERT_FALSE(bare_result);
    EXPECT_EQ(bare_result.error().message(), "I/O error: Not a directory (os error 20)");
    // ...while an archive without entries succeeds with nothing written.
    const auto empty_bare = sandbox.path("empty-bare");
    fs::create_directories(sandbox.path(".h/src"));  // hidden: an archive without entries
    auto packed = compress_file(CompressionConfig{}, sandbox.path(".h/src"));
    ASSERT_TRUE(packed) << packed.error().message();
    fs::copy_file(packed->archive_path, empty_bare);
    auto empty_result = extract_archive(empty_bare);
    ASSERT_TRUE(empty_result) << empty_result.error().message();
    // No entries is a success with a count of 0.
    EXPECT_EQ(empty_result->files_extracted, 0u);
}

TEST_F(ExtractTest, AnEntryWhoseFileIsAFifoOrADeviceIsRefusedWithoutWaiting) {
    const auto archive = sandbox.path("drop/batch.zip");
    // The batch folder exists beforehand so a FIFO can stand at an entry's name inside it.
    fs::create_directories(sandbox.path("drop/batch"));
    write_archive(archive, {{"first.csv", "1"}, {"pipe.csv", "2"}, {"last.csv", "3"}});
    const auto fifo = sandbox.path("drop/batch/pipe.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // nobody reads it: opening it to write would wait
    auto result = extract_archive(archive);
    ASSERT_FALSE(result);
    // The unpack stops at the FIFO: the entry before it stays written and the one after is never
    // tried.
    EXPECT_EQ(result.error().message(), "I/O error: " + fifo.string() + " is not a regular file");
    EXPECT_EQ(read_file(sandbox.path("drop/batch/first.csv")), "1");
    EXPECT_FALSE(fs::exists(sandbox.path("drop/batch/last.csv"))) << "the unpack stops there";
    // The FIFO is neither replaced nor removed.
    EXPECT_TRUE(fs::is_fifo(fifo));

    // An archive that is itself a FIFO is never opened to wait for a writer.
    const auto piped = sandbox.path("piped.zip");
    ASSERT_EQ(::mkfifo(piped.c_str(), 0644), 0);
    // The archive itself is a FIFO and is refused by its type before any read.
    auto from_fifo = extract_archive(piped, sandbox.path("piped-out"));
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(from_fifo.error().message(), "I/O error: " + piped.string() + " is not a regular file");

    // A FIFO with a reader would take the bytes and say nothing: refused the same way.
    fs::create_directories(sandbox.path("read-out"));
    const auto read_fifo = sandbox.path("read-out/first.csv");
    ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0644), 0);
    // Held open as a non-blocking reader, so a write into this FIFO would not block. The entry
    // must be refused anyway.
    const platform::UniqueFd reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    auto into_read = extract_archive(archive, sandbox.path("read-out"));
    ASSERT_FALSE(into_read);
    EXPECT_EQ(into_read.error().message(), "I/O error: " + read_fifo.string() + " is not a regular file");
    char byte = 0;
    // A result of 0 or less means no byte reached the reader.
    EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "nothing reached the reader";
}

TEST_F(ExtractTest, RefusesAnOutputFolderThatIsALink) {
    sandbox.write_file("elsewhere/keep.txt", "untouched");
    const auto archive = sandbox.path("drop/report.zip");
    fs::create_directories(archive.parent_path());
    write_archive(archive, {{"report.csv", "a,b"}});
    // The cases are a derived output path that is a link to a real folder, one that is a dangling
    // link, and a given path that is a link.
    struct Case {
        const char* name;
        std::optional<fs::path> given;  // none: derived from the archive's name
        fs::path link;
        fs::path target;
    } cases[] = {
        {"derived, to a folder", std::nullopt, sandbox.path("drop/report"), sandbox.path("elsewhere")},
        {"derived, dangling", std::nullopt, sandbox.path("drop/report"), sandbox.path("nowhere")},
        {"given", sandbox.path("given"), sandbox.path("given"), sandbox.path("elsewhere")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case makes its link and removes it at the end, so the next case starts clean.
        fs::create_symlink(c.target, c.link);
        auto result = extract_archive(archive, c.given);
        ASSERT_FALSE(result);
        // The message names the link itself, not its target.
        EXPECT_EQ(result.error().message(), "Directory traversal detected: " + c.link.string());
        EXPECT_EQ(tree(sandbox.path("elsewhere")), (std::set<std::string>{"keep.txt"}));
        // The dangling link's target is never created.
        EXPECT_FALSE(fs::exists(sandbox.path("nowhere")));
        fs::remove(c.link);
    }
}

TEST_F(ExtractTest, EntriesThatLandOnTheAgentsOwnFilesAreRefusedWhateverFolderCameBefore) {
    // The output folder holds the agent's data folder and its config folder beside others;
    // entries come folder by folder, as an archive lists them.
    const fs::path out = sandbox.path("out");
    const auto db = sandbox.write_file("out/data/agent.db", "db");
    sandbox.write_file("out/data/icons/tray.png", "png");
    sandbox.write_file("out/cfg/config.toml", "toml");
    sandbox.write_file("out/plain/keep.txt", "keep");
    ASSERT_EQ(::link(db.c_str(), sandbox.path("out/plain/linked").c_str()), 0);
    // OwnFiles lists the data folder and the config file. The WriteGuard built from it decides
    // which entry paths are refused.
    auto own = std::make_shared<OwnFiles>();
    own->add_data_folder(out / "data");
    own->add_config_file(out / "cfg" / "config.toml");
    const std::string own_db = " is the agent's own file " + db.string();

    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
        std::string refusal;  // empty: every entry is written
    };
    // Per the table, a new file directly in the data folder passes, while one under its icons
    // subfolder and config.toml.bak beside config.toml are refused under their own paths. A second
    // hard-link name of agent.db is refused naming agent.db's path.
    const std::vector<Case> cases = {
        {"beside the fixed files",
         {{"plain/a.txt", "1"}, {"data/notes.txt", "2"}, {"cfg/other.toml", "3"}},
         ""},
        {"onto agent.db after a plain folder",
         {{"plain/a.txt", "1"}, {"plain/b.txt", "2"}, {"data/agent.db", "x"}},
         (out / "data/agent.db").string() + own_db},
        {"into the icons folder after the data folder",
         {{"data/notes.txt", "1"}, {"data/icons/new.png", "x"}},
         (out / "data/icons/new.png").string() + " is the agent's own file " +
             (out / "data/icons/new.png").string()},
        {"onto a kept copy of config.toml",
         {{"plain/a.txt", "1"}, {"cfg/config.toml.bak", "x"}},
         (out / "cfg/config.toml.bak").string() + " is the agent's own file " +
             (out / "cfg/config.toml.bak").string()},
        {"onto a second name of agent.db, in the folder of the entry before",
         {{"plain/a.txt", "1"}, {"plain/linked", "x"}},
         (out / "plain/linked").string() + own_db},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archive = sandbox.path("in.zip");
        write_archive(archive, c.entries);
        ZipControl control;
        // The guard reaches the unpack through ZipControl and refers to the same OwnFiles for
        // every case.
        control.guard = std::make_shared<WriteGuard>(own.get());
        auto result = extract_archive(archive, out, control);
        if (c.refusal.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(result->files_extracted, c.entries.size());
        } else {
            ASSERT_FALSE(result);
            // A guard refusal has its own error kind, apart from I/O failures.
            EXPECT_EQ(result.error().kind(), CompressionError::Kind::Refused);
            EXPECT_EQ(result.error().message(), c.refusal);
            EXPECT_EQ(read_file(out / "plain/a.txt"), "1") << "the entries before it were written";
        }
        // Whatever the case, the protected files keep their contents and the refused names never
        // appear.
        EXPECT_EQ(read_file(db), "db");
        EXPECT_EQ(read_file(out / "data/icons/tray.png"), "png");
        EXPECT_EQ(read_file(out / "cfg/config.toml"), "toml");
        EXPECT_FALSE(fs::exists(out / "data/icons/new.png"));
        EXPECT_FALSE(fs::exists(out / "cfg/config.toml.bak"));
    }
}

}  // namespace
}  // namespace kestrin::core::compression
