// config.toml as the desktop program reads and writes it, the dashboard configuration built from
// the settings table and the file, and the start-up self-registration against the fake dashboard.
#include "ui/dashboard_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "settings_support.hpp"

namespace kestrin::ui::settings_test {
namespace {

using dashboard::AgentConfigFile;
using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::read_file;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;

// Gives a path's permission bits as an octal number, such as 0600, for comparing with the modes
// the save is expected to set.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits. A failed stat gives 0, so a missing file never matches 0600 or 0700.
    return st.st_mode & 07777;
}

// Fixture shared by every test below: a fake dashboard, an app whose data and roaming folders lie
// in the sandbox, and a list that self-registration fills with the back-off waits it asks for.
// Members are built in declaration order, so `dash` exists before `app` reads its URL.
class DashboardSettingsTest : public SandboxTest {
  protected:
    FakeDashboard dash;
    // The fake dashboard's URL is passed as the built-in one, so the fallback cases below expect
    // `dash.url()` wherever no URL is stored or read from the file.
    RecordingApp app{sandbox.path("data"), sandbox.path("config"), dash.url()};
    // Held by a shared pointer so the options built in `self_register` and the test can both reach
    // the same list.
    std::shared_ptr<std::vector<std::chrono::milliseconds>> waits =
        std::make_shared<std::vector<std::chrono::milliseconds>>();

    // Each call builds a new `SettingsRows` on the app's database, so the rows reflect what
    // registration stored up to that point.
    SettingsRows rows() { return SettingsRows(app.db_path()); }
    void write_config(const std::string& text) {
        sandbox.write_file("config/kestrin-agent/config.toml", text);
    }
    // Runs the start-up registration with options that record their back-off waits into `waits`.
    std::expected<void, std::string> self_register() {
        return ensure_self_registered(app, quick_options(waits));
    }
};

TEST_F(DashboardSettingsTest, ConfigPathLiesInTheRoamingFolderAndCreatesNothing) {
    EXPECT_EQ(agent_config_path(app), sandbox.path("config/kestrin-agent/config.toml"));
    // Computing the path must not create the folder.
    EXPECT_FALSE(std::filesystem::exists(sandbox.path("config")));
    RecordingApp unnamed(sandbox.path("data"), std::nullopt, dash.url());
    // With no roaming folder, the path becomes relative to the working directory.
    EXPECT_EQ(agent_config_path(unnamed), std::filesystem::path("./kestrin-agent/config.toml"));
}

TEST_F(DashboardSettingsTest, BuiltInUrlIsHttpsWithoutAPath) {
    const std::string url(builtin_dashboard_url());
    EXPECT_TRUE(url.starts_with("https://")) << url;
    // Searching for '/' only after the scheme means any path, even a lone trailing slash, fails
    // the check.
    EXPECT_EQ(url.find('/', std::string_view("https://").size()), std::string::npos) << url;
}

TEST_F(DashboardSettingsTest, FileReadingFallsBackToTheDefault) {
    // What every unusable file reads as: the built-in URL and no key.
    const AgentConfigFile fallback{dash.url(), std::nullopt};
    struct Case {
        std::string name;
        std::optional<std::string> text;  // nothing: no file
        AgentConfigFile expected;
    };
    // A readable file is taken as it stands and is not merged with the default. With only the
    // headless lines it yields no URL at all, and an empty `api_key` stays "" rather than becoming
    // no key.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, fallback},
        {"invalid TOML", "dashboard_url = https://x\n", fallback},
        {"not UTF-8", "api_key = \"k\xff\"\n", fallback},
        {"key of another type", "api_key = 42\n", fallback},
        {"only the headless lines", "agent_id = \"a\"\nagent_key = \"b\"\n", {std::nullopt, std::nullopt}},
        {"empty key", "api_key = \"\"\n", {std::nullopt, ""}},
        {"both keys",
         "api_key = 'k1'\ndashboard_url = \"https://d.example.org\"\n",
         {"https://d.example.org", "k1"}},
    };
    for (const auto& c : cases) {
        // Removing the whole folder keeps one case's file from reaching the next; the "missing"
        // case depends on it.
        std::filesystem::remove_all(sandbox.path("config"));
        if (c.text) write_config(*c.text);
        EXPECT_EQ(load_agent_config_file(app), c.expected) << c.name;
    }
    std::filesystem::remove_all(sandbox.path("config"));
    // A directory where the file belongs makes reading fail, and that failure falls back too.
    std::filesystem::create_directories(app.config_path());  // a folder where the file should be
    EXPECT_EQ(load_agent_config_file(app), fallback);
}

TEST_F(DashboardSettingsTest, TomlTextHasOneLinePerPresentKey) {
    struct Case {
        AgentConfigFile file;
        std::string text;
    };
    // `dashboard_url` always comes before `api_key`, an absent key writes no line, and nothing
    // present writes empty text. Quote, backslash and newline are escaped: a"b\c plus newline
    // becomes "a\"b\\c\n".
    const std::vector<Case> cases = {
        {{"https://d.example.org", "k1"}, "dashboard_url = \"https://d.example.org\"\napi_key = \"k1\"\n"},
        {{std::nullopt, "k1"}, "api_key = \"k1\"\n"},
        {{std::nullopt, std::nullopt}, ""},
        {{std::nullopt, "a\"b\\c\n"}, "api_key = \"a\\\"b\\\\c\\n\"\n"},
    };
    for (const auto& c : cases) {
        auto text = agent_config_to_toml(c.file);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.text);
        // Each text must parse back to the same value, so writing and reading agree.
        EXPECT_EQ(AgentConfigFile::from_toml(*text).value(), c.file);  // reads back the same
    }
    // A key that is not UTF-8 makes the conversion return an error instead of text.
    EXPECT_FALSE(agent_config_to_toml({std::nullopt, std::string("bad\xff")}).has_value());
}

TEST_F(DashboardSettingsTest, ConfigurationCombinesRowsFileAndBuiltInUrl) {
    struct Case {
        std::map<std::string, std::string> stored;
        std::optional<std::string> file;
        std::string url;
        std::optional<std::string> api_key;
        bool enabled;
    };
    const std::string builtin = dash.url();
    // Settings rows win over the file, even when empty: a stored "" URL gives "", and a stored ""
    // key gives "". `dashboard_enabled` is on when absent, "True" or "1". It is off for "yes", "0"
    // and " 1", so surrounding space is not trimmed.
    const std::vector<Case> cases = {
        {{}, std::nullopt, builtin, std::nullopt, true},
        {{},
         "dashboard_url = \"https://f.example.org\"\napi_key = \"fk\"\n",
         "https://f.example.org",
         "fk",
         true},
        {{}, "agent_id = \"a\"\n", builtin, std::nullopt, true},
        {{{"dashboard_url", ""}}, "dashboard_url = \"https://f.example.org\"\n", "", std::nullopt, true},
        {{{"dashboard_api_key", ""}}, "api_key = \"fk\"\n", builtin, "", true},
        {{{"dashboard_url", "https://s.example.org"}, {"dashboard_api_key", "sk"}},
         "dashboard_url = \"https://f.example.org\"\napi_key = \"fk\"\n",
         "https://s.example.org",
         "sk",
         true},
        {{{"dashboard_enabled", "True"}}, std::nullopt, builtin, std::nullopt, true},
        {{{"dashboard_enabled", "1"}}, std::nullopt, builtin, std::nullopt, true},
        {{{"dashboard_enabled", "yes"}}, std::nullopt, builtin, std::nullopt, false},
        {{{"dashboard_enabled", "0"}}, std::nullopt, builtin, std::nullopt, false},
        {{{"dashboard_enabled", " 1"}}, std::nullopt, builtin, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = rows();
        // Rows are cleared before each case so earlier stored values cannot decide later ones.
        r.clear();
        for (const auto& [k, v] : c.stored) r.put(k, v);
        std::filesystem::remove_all(sandbox.path("config"));
        if (c.file) write_config(*c.file);
        auto config = load_dashboard_config(app);
        ASSERT_TRUE(config.has_value()) << config.error();
        const auto label = ::testing::PrintToString(c.stored) + " " + c.file.value_or("(no file)");
        EXPECT_EQ(config->url, c.url) << label;
        EXPECT_EQ(config->api_key, c.api_key) << label;
        EXPECT_EQ(config->enabled, c.enabled) << label;
        // These four values come out the same in every case here; no row or file line changes
        // them.
        EXPECT_EQ(config->heartbeat_interval_secs, 60u);
        EXPECT_EQ(config->poll_interval_secs, 30u);
        EXPECT_FALSE(config->use_mtls);
        EXPECT_TRUE(config->enable_pinning);
    }
}

// A first start with nothing stored registers once, writes both file and row, and the second start
// finds the key and stays quiet.
TEST_F(DashboardSettingsTest, FirstStartRegistersAndSavesTheKeyInBothPlaces) {
    LogCapture logs;
    ASSERT_TRUE(self_register());
    ASSERT_EQ(dash.request_count(), 1u);
    EXPECT_EQ(dash.requests()[0].target, "/api/agents/register");
    // With no stored key, the request carries an empty `customerIdentifier`.
    EXPECT_EQ(dash.requests()[0].json().at("customerIdentifier"), "");

    EXPECT_EQ(read_file(app.config_path()),
              "dashboard_url = \"" + dash.url() + "\"\napi_key = \"agent-key-1\"\n");
    // The file holds a secret, so it is owner-only, and so is its folder (0700).
    EXPECT_EQ(mode_of(app.config_path()), 0600u);
    EXPECT_EQ(mode_of(app.config_path().parent_path()), 0700u);
    EXPECT_EQ(rows().get("dashboard_api_key"), "agent-key-1");
    EXPECT_EQ(logs.messages(kCommands),
              (std::vector<std::string>{"No API key found, performing self-registration...",
                                        "Self-registration successful: agent_id=agent-1"}));
    // The key must not appear in any captured log line, at any level.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("agent-key-1"), std::string::npos);

    // The next start finds the key in the file and sends nothing.
    ASSERT_TRUE(self_register());
    EXPECT_EQ(dash.request_count(), 1u);
}

TEST_F(DashboardSettingsTest, UnreachableDashboardStoresNothingAndTheNextStartTriesAgain) {
    // Every registration attempt is closed without an answer, so all three attempts fail.
    dash.script("POST", "/api/agents/register", {Reply::close_without_reply()});
    auto r = self_register();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Registration failed after retries: ")) << r.error();
    EXPECT_EQ(dash.request_count(), 3u);
    // The two waits between the three attempts double: 1000 ms, then 2000 ms.
    EXPECT_EQ(*waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
    EXPECT_FALSE(std::filesystem::exists(app.config_path()));
    EXPECT_EQ(rows().get("dashboard_api_key"), std::nullopt);

    // Without scripts, the fake answers with success again. The count of 4 is the three failed
    // attempts plus this one.
    dash.reset_scripts();
    ASSERT_TRUE(self_register());
    EXPECT_EQ(dash.request_count(), 4u);
    EXPECT_EQ(rows().get("dashboard_api_key"), "agent-key-1");
}

TEST_F(DashboardSettingsTest, KeyInTheFileSkipsRegistrationEvenWhenEmpty) {
    // Any `api_key` line, even an empty one, counts as having a key.
    write_config("api_key = \"\"\n");
    LogCapture logs;
    ASSERT_TRUE(self_register());
    EXPECT_EQ(dash.request_count(), 0u);
    EXPECT_TRUE(logs.messages(kCommands).empty());
    EXPECT_EQ(load_dashboard_config(app).value().api_key, "");
}

TEST_F(DashboardSettingsTest, SuccessfulSaveReplacesTheWholeFile) {
    struct Case {
        std::string before;
        std::string after;
    };
    // A save writes only the URL and the new key. Other lines such as `agent_id` are dropped, and
    // a URL is written only if the readable file had one.
    const std::vector<Case> cases = {
        // A readable file without a URL keeps having none; the headless lines are gone.
        {"agent_id = \"a\"\nagent_key = \"b\"\n", "api_key = \"agent-key-1\"\n"},
        {"dashboard_url = \"" + dash.url() + "\"\nagent_id = \"a\"\n",
         "dashboard_url = \"" + dash.url() + "\"\napi_key = \"agent-key-1\"\n"},
        // Not TOML: treated as missing, so the built-in URL is written.
        {"this is [not toml\n", "dashboard_url = \"" + dash.url() + "\"\napi_key = \"agent-key-1\"\n"},
    };
    for (const auto& c : cases) {
        rows().clear();
        write_config(c.before);
        ASSERT_TRUE(self_register()) << c.before;
        EXPECT_EQ(read_file(app.config_path()), c.after) << c.before;
        EXPECT_EQ(mode_of(app.config_path()), 0600u);
    }
}

// A file the reader cannot use is treated as missing, but said so, and kept beside its
// replacement: a typo must not cost the user the keys it held.
TEST_F(DashboardSettingsTest, UnreadableFileIsLoggedAndKeptBesideItsReplacement) {
    struct Case {
        std::string name;
        std::string text;
        std::string error_start;  // the reader's error as the WARN line gives it
    };
    // Builds the key "a.a.a…" with 50000 parts and 99999 characters, far deeper than the reader's
    // 128-level limit.
    std::string dotted;
    for (int i = 0; i < 50000; ++i) dotted += i ? ".a" : "a";
    const std::vector<Case> cases = {
        {"a typo", "dashboard_url = \"https://mine.example\"\nretries = 3 3\napi_key = \"k\"\n", "Error"},
        {"a key of another type", "api_key = 5\n", "invalid type: integer `5`"},
        {"a NUL", std::string("api_key = \"k\"\n\0\n", 15), "Error"},
        {"not UTF-8", "api_key = \"k\xff\"\n", "stream did not contain valid UTF-8"},
        {"nesting too deep", dotted + " = 1\n", "nesting deeper than 128 levels"},
    };
    // The first WARN line names the file's path before the reader's own error.
    const std::string warn_start = "Ignoring unreadable config file " + app.config_path().string() + ": ";
    for (const auto& c : cases) {
        std::filesystem::remove_all(sandbox.path("config"));
        rows().clear();
        write_config(c.text);
        LogCapture logs;
        ASSERT_TRUE(self_register()) << c.name;
        // Exactly two WARN lines: one gives the reason, the other the copy's name.
        const auto warns = logs.messages(kCommands, "WARN");
        ASSERT_EQ(warns.size(), 2u) << c.name;
        EXPECT_TRUE(warns[0].starts_with(warn_start + c.error_start)) << c.name << ": " << warns[0];
        const auto kept = app.config_path().string() + ".unreadable";
        EXPECT_EQ(warns[1], "Kept the unreadable config file as " + kept) << c.name;
        // The copy keeps the original bytes exactly, NUL included, and is as private as the file.
        EXPECT_EQ(read_file(kept), c.text) << c.name;
        EXPECT_EQ(mode_of(kept), 0600u) << c.name;
        EXPECT_EQ(read_file(app.config_path()),
                  "dashboard_url = \"" + dash.url() + "\"\napi_key = \"agent-key-1\"\n")
            << c.name;
    }
    // Reading alone says so too, and changes nothing.
    write_config("api_key = 5\n");
    // Loading without registering warns once, makes no copy and leaves the bad file in place.
    LogCapture logs;
    EXPECT_EQ(load_agent_config_file(app), (AgentConfigFile{dash.url(), std::nullopt}));
    EXPECT_EQ(logs.messages(kCommands, "WARN").size(), 1u);
    EXPECT_EQ(read_file(app.config_path()), "api_key = 5\n");
}

// Every unreadable file is kept: a second one does not overwrite the copy of the first.
TEST_F(DashboardSettingsTest, EveryUnreadableFileIsKeptUnderANameOfItsOwn) {
    // The first copy takes the plain suffix; later ones add ".2", ".3" and so on, so none is
    // overwritten.
    const std::string path = app.config_path().string();
    const std::vector<std::pair<std::string, std::string>> rounds = {
        {"api_key = 5\n", path + ".unreadable"},
        {"api_key = \"customer key\"\nbroken\n", path + ".unreadable.2"},
        {"api_key = 7\n", path + ".unreadable.3"},
    };
    // The folder is not cleared between rounds, so each bad text replaces the good file the round
    // before wrote, and earlier copies stay.
    for (const auto& [text, kept] : rounds) {
        write_config(text);
        LogCapture logs;
        ASSERT_TRUE(self_register()) << kept;
        const auto warns = logs.messages(kCommands, "WARN");
        ASSERT_EQ(warns.size(), 2u) << kept;
        EXPECT_EQ(warns[1], "Kept the unreadable config file as " + kept);
    }
    // All three copies still hold their own text at the end.
    for (const auto& [text, kept] : rounds) {
        EXPECT_EQ(read_file(kept), text) << kept;
        EXPECT_EQ(mode_of(kept), 0600u) << kept;
    }
}

// Whatever lies where a temporary file might be put (a FIFO no one reads, a link) is left alone,
// and the file is written all the same.
TEST_F(DashboardSettingsTest, ThingsBesideTheFileNeitherHoldNorRedirectTheSave) {
    std::filesystem::create_directories(app.config_path().parent_path());
    const auto dir = app.config_path().parent_path();
    // A save that opened this FIFO for writing would wait for a reader that never comes.
    ASSERT_EQ(::mkfifo((dir / "config.toml.tmp").c_str(), 0600), 0);
    sandbox.write_file("elsewhere", "untouched");
    // A link in the other likely temporary name; following it would overwrite "elsewhere".
    std::filesystem::create_symlink(sandbox.path("elsewhere"), dir / ".config.toml.tmp");
    ASSERT_TRUE(self_register());
    EXPECT_EQ(read_file(app.config_path()),
              "dashboard_url = \"" + dash.url() + "\"\napi_key = \"agent-key-1\"\n");
    EXPECT_EQ(mode_of(app.config_path()), 0600u);
    EXPECT_EQ(read_file(sandbox.path("elsewhere")), "untouched");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Exactly the two things planted and the new file remain, so the save left no temporary file
    // of its own behind.
    EXPECT_EQ(names, (std::vector<std::string>{".config.toml.tmp", "config.toml", "config.toml.tmp"}));
}

TEST_F(DashboardSettingsTest, StoredCustomerKeyIsSentAndThenReplaced) {
    rows().put("dashboard_api_key", "customer-9");
    ASSERT_TRUE(self_register());
    ASSERT_EQ(dash.request_count(), 1u);
    // A key already stored in the settings rows is sent as `customerIdentifier`, then replaced by
    // the key the dashboard returns.
    EXPECT_EQ(dash.requests()[0].json().at("customerIdentifier"), "customer-9");
    EXPECT_EQ(rows().get("dashboard_api_key"), "agent-key-1");
}

TEST_F(DashboardSettingsTest, DisabledDashboardRegistersNothingQuietly) {
    rows().put("dashboard_enabled", "0");
    LogCapture logs;
    ASSERT_TRUE(self_register());
    EXPECT_EQ(dash.request_count(), 0u);
    EXPECT_TRUE(logs.messages(kCommands).empty());
    // A disabled dashboard skips registration before any request, log line or file write.
    EXPECT_FALSE(std::filesystem::exists(app.config_path()));
}

TEST_F(DashboardSettingsTest, RefusedRegistrationIsReturnedAndTouchesNothing) {
    write_config("agent_id = \"a\"\n");
    dash.script("POST", "/api/agents/register", {Reply::text(403, "no")});
    auto r = self_register();
    ASSERT_FALSE(r.has_value());
    // A refusal is not retried: the error gives the status code, its reason phrase and the body.
    EXPECT_EQ(r.error(), "Registration failed: 403 Forbidden - no");
    // The headless line survives because nothing is written on failure.
    EXPECT_EQ(read_file(app.config_path()), "agent_id = \"a\"\n");
    EXPECT_EQ(rows().get("dashboard_api_key"), std::nullopt);
}

TEST_F(DashboardSettingsTest, FolderThatCannotBeCreatedStillStoresTheKey) {
    sandbox.write_file("roaming-file", "not a folder");
    // The roaming folder path names a regular file, so creating the config folder under it fails.
    RecordingApp blocked(sandbox.path("data"), sandbox.path("roaming-file"), dash.url());
    LogCapture logs;
    ASSERT_TRUE(ensure_self_registered(blocked, quick_options()));
    // That failure is only a WARN carrying the OS error (ENOTDIR, 20), and registration still
    // succeeds.
    EXPECT_EQ(logs.messages(kCommands, "WARN"),
              std::vector<std::string>{"Failed to save API key to config: Not a directory (os error 20)"});
    // The key is still stored in the settings rows.
    EXPECT_EQ(rows().get("dashboard_api_key"), "agent-key-1");
}

TEST_F(DashboardSettingsTest, DatabaseThatCannotBeOpenedIsReported) {
    sandbox.write_file("blocker", "x");
    // The data folder lies under a regular file, so the database folder cannot be created.
    RecordingApp blocked(sandbox.path("blocker/data"), sandbox.path("config"), dash.url());
    auto r = ensure_self_registered(blocked, quick_options());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to create database directory: ")) << r.error();
    // Loading the configuration fails with the same message, since it reads the settings rows too.
    EXPECT_TRUE(load_dashboard_config(blocked).error().starts_with("Failed to create database directory: "));
    // The database is opened before the dashboard is contacted, so no request is made.
    EXPECT_EQ(dash.request_count(), 0u);
}

}  // namespace
}  // namespace kestrin::ui::settings_test
