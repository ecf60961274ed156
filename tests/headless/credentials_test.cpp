/*
 * Tests saving agent_id and agent_key into config.toml. save_agent_credentials_in rewrites the
 * file in a given folder line by line: it replaces the root-level lines for the two keys and adds
 * any missing key at the end of the root section. save_agent_credentials does the same in the
 * default folder. Further tests check the file and folder modes, the logged path, the refusal of
 * invalid UTF-8, a FIFO at the old temporary name, and the escaping done by toml_basic_string.
 */
#include "headless/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include "dashboard/config_toml.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"

using kestrin::dashboard::toml_basic_string;
using kestrin::headless::save_agent_credentials;
using kestrin::headless::save_agent_credentials_in;
using kestrin::testing::read_file;
using kestrin::testing::SandboxTest;

// Each save goes into cfg/kestrin-agent under the sandbox. save_over seeds config.toml there when
// before is given, saves agent-1 and key-2, and returns the text written.
class CredentialsTest : public SandboxTest {
  protected:
    std::filesystem::path dir() const { return sandbox.path("cfg/kestrin-agent"); }
    std::string save_over(const std::optional<std::string>& before) {
        if (before) sandbox.write_file("cfg/kestrin-agent/config.toml", *before);
        auto r = save_agent_credentials_in(dir(), "agent-1", "key-2");
        // r.error() is read only when the save failed.
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return read_file(dir() / "config.toml");
    }
};

TEST_F(CredentialsTest, RewritesLinesAsTable) {
    // The table pins these cases. No file and an empty file give the same two lines. Existing
    // lines keep their place and order, so agent_key before agent_id stays that way. CRLF becomes
    // LF, with blank lines kept, and a missing final newline is added. Every duplicate line of a
    // key is replaced. Unusual spacing, tabs, a trailing comment and quoted keys are all matched
    // and rewritten in the plain form.
    struct Case {
        std::optional<std::string> before;
        // Keys below a table header belong to that table and stay as they are, such as agent_id
        // under [proxy]. With no root key, the new lines go first, even above a comment. A
        // multi-line value of a replaced key is replaced whole, so its three lines become one.
        std::string after;
    } cases[] = {
        {std::nullopt, "agent_id = \"agent-1\"\nagent_key = \"key-2\"\n"},
        {"", "agent_id = \"agent-1\"\nagent_key = \"key-2\"\n"},
        {"dashboard_url = \"u\"\nagent_key = \"old\"\napi_key = \"k\"\nagent_id = \"old\"\n",
         "dashboard_url = \"u\"\nagent_key = \"key-2\"\napi_key = \"k\"\nagent_id = \"agent-1\"\n"},
        {"a = 1\r\n\r\nb = 2\r\n", "a = 1\n\nb = 2\nagent_id = \"agent-1\"\nagent_key = \"key-2\"\n"},
        {"a = 1", "a = 1\nagent_id = \"agent-1\"\nagent_key = \"key-2\"\n"},
        {"agent_key = \"x\"\n", "agent_key = \"key-2\"\nagent_id = \"agent-1\"\n"},
        {"agent_id = \"x\"\nagent_id = \"y\"\n",
         "agent_id = \"agent-1\"\nagent_id = \"agent-1\"\nagent_key = \"key-2\"\n"},
        // Only the keys themselves: the key, blanks, "=". Longer keys that begin alike are the user's.
        {"agent_id = \"x\"\nagent_id_old = 3\n",
         "agent_id = \"agent-1\"\nagent_id_old = 3\nagent_key = \"key-2\"\n"},
        {"agent_id_header = \"h\"\nagent_keyring = \"r\"\n",
         "agent_id_header = \"h\"\nagent_keyring = \"r\"\nagent_id = \"agent-1\"\nagent_key = \"key-2\"\n"},
        {"agent_id=\"x\"\nagent_key\t =\"y\" # old\n", "agent_id = \"agent-1\"\nagent_key = \"key-2\"\n"},
        {"\"agent_id\" = \"x\"\n'agent_key' = \"y\"\n", "agent_id = \"agent-1\"\nagent_key = \"key-2\"\n"},
        // Indenting does not change a key: an indented old line is replaced, never doubled.
        {" agent_id = \"x\"\n", "agent_id = \"agent-1\"\nagent_key = \"key-2\"\n"},
        // New lines go before the first table, after the last key of the document's root.
        {"a = 1\n\n[proxy]\nhost = \"p\"\n",
         "a = 1\nagent_id = \"agent-1\"\nagent_key = \"key-2\"\n\n[proxy]\nhost = \"p\"\n"},
        {"# mine\n[proxy]\nagent_id = \"p\"\nagent_key = \"q\"\n",
         "agent_id = \"agent-1\"\nagent_key = \"key-2\"\n# mine\n[proxy]\nagent_id = \"p\"\nagent_key = "
         "\"q\"\n"},
        {"agent_key = \"x\"\n[[servers]]\nname = \"s\"\n",
         "agent_key = \"key-2\"\nagent_id = \"agent-1\"\n[[servers]]\nname = \"s\"\n"},
        {"  [ t ]\n", "agent_id = \"agent-1\"\nagent_key = \"key-2\"\n  [ t ]\n"},
        // What lies inside a value is no line of its own: a multi-line string or array.
        {"notes = \"\"\"\nagent_id = \"n\"\n[x]\n\"\"\"\n",
         "notes = \"\"\"\nagent_id = \"n\"\n[x]\n\"\"\"\nagent_id = \"agent-1\"\nagent_key = \"key-2\"\n"},
        {"list = [\n  [1, 2], # [t]\n  \"]\",\n]\n[t]\n",
         "list = [\n  [1, 2], # [t]\n  \"]\",\n]\nagent_id = \"agent-1\"\nagent_key = \"key-2\"\n[t]\n"},
        {"agent_id = '''\nold\n'''\nb = 1\n", "agent_id = \"agent-1\"\nb = 1\nagent_key = \"key-2\"\n"},
    };
    for (const auto& c : cases) {
        // The folder is removed before each case, so the no-file case really starts without a file
        // and no case leaks into the next.
        std::filesystem::remove_all(dir());
        EXPECT_EQ(save_over(c.before), c.after) << (c.before ? *c.before : "<no file>");
    }
}

// A valid file stays valid TOML, with every other key where it was and the two keys at its root.
TEST_F(CredentialsTest, AValidFileStaysValidWithEveryOtherKeyWhereItWas) {
    const std::string before =
        "# settings\ndashboard_url = \"https://d.example\"\nagent_id_header = \"X-Agent\"\n"
        "agent_keyring = \"/etc/ring\"\nnotes = \"\"\"\nagent_key = 1\n[fake]\n\"\"\"\n"
        "ports = [\n  1,\n  [2, 3],\n]\n\n[proxy]\nhost = \"p\"\nagent_id = \"proxy-id\"\n"
        "[[servers]]\nname = \"a\"\n[[servers]]\nname = \"b\"\n";
    // The expected table is the parsed original with only the two root keys set. Equality shows
    // that every other value came through unchanged, including [proxy].agent_id, the string
    // holding "[fake]" and the nested array.
    toml::table expected = toml::parse(before);
    const toml::table after = toml::parse(save_over(before));
    expected.insert_or_assign("agent_id", "agent-1");
    expected.insert_or_assign("agent_key", "key-2");
    EXPECT_EQ(after, expected);
}

TEST_F(CredentialsTest, CreatesPrivateFileInPrivateFolderAndLogsPath) {
    kestrin::testing::LogCapture cap;
    ASSERT_TRUE(save_agent_credentials_in(dir(), "a", "b"));
    struct stat st {};
    ASSERT_EQ(::stat((dir() / "config.toml").c_str(), &st), 0);
    // Only the permission bits are compared: 0600 for the file, 0700 for its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(cap.messages("kestrin_agent::headless", "INFO"),
              std::vector<std::string>{"Agent credentials saved to " + (dir() / "config.toml").string()});
    // No config.toml.tmp is left behind after a save.
    EXPECT_FALSE(std::filesystem::exists(dir() / "config.toml.tmp"));
}

TEST_F(CredentialsTest, InvalidUtf8FailsAndLeavesFileAlone) {
    const std::string bad = "a = \"\xff\xfe\"\n";
    sandbox.write_file("cfg/kestrin-agent/config.toml", bad);
    // The save fails, and the file keeps its bytes exactly.
    EXPECT_FALSE(save_agent_credentials_in(dir(), "a", "b"));
    EXPECT_EQ(read_file(dir() / "config.toml"), bad);
}

// A FIFO named like the old temporary file (or anything else beside the file) neither holds the
// save nor receives the keys.
TEST_F(CredentialsTest, AFifoBesideTheFileDoesNotHoldTheSave) {
    std::filesystem::create_directories(dir());
    ASSERT_EQ(::mkfifo((dir() / "config.toml.tmp").c_str(), 0600), 0);
    // The save neither blocks on the FIFO nor writes into it: config.toml gets the two keys, and
    // lstat, which reports the entry itself, still finds a FIFO afterwards.
    ASSERT_TRUE(save_agent_credentials_in(dir(), "a", "b"));
    EXPECT_EQ(read_file(dir() / "config.toml"), "agent_id = \"a\"\nagent_key = \"b\"\n");
    struct stat st {};
    ASSERT_EQ(::lstat((dir() / "config.toml.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(CredentialsTest, DefaultFolderIsUnderRoamingConfig) {
    ASSERT_TRUE(save_agent_credentials("id", "key"));
    // The default folder expected is .config/kestrin-agent under the sandbox's home folder.
    EXPECT_TRUE(std::filesystem::exists(sandbox.path("home/.config/kestrin-agent/config.toml")));
}

TEST(TomlBasicString, EscapesWhatTomlRequires) {
    EXPECT_EQ(toml_basic_string("abc-123"), "\"abc-123\"");
    EXPECT_EQ(toml_basic_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}
