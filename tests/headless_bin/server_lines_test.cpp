// Black-box tests of what an administrator reads of the console agent on a server: the journal's
// priorities, the customer key out of the command line, the line naming a dashboard job that a
// stop cut, and the line that names the file of a bare system error at the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/sandbox.hpp"
#include "headless_bin/console_support.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::platform::ProcessCommand;
using kestrin::testing::FakeDashboard;
using kestrin::testing::log_messages;
using kestrin::testing::Reply;
using kestrin::testing::wait_until;
using namespace kestrin::testing::console;
using namespace std::chrono_literals;

// "<device>:<inode>" of a file, as systemd names its stream in JOURNAL_STREAM.
std::string stream_id(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file.string());
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The syslog priority the journal should see for a line's level.
std::string priority_of_level(const std::string& line) {
    for (const auto& [level, priority] :
         {std::pair{" ERROR ", "<3>"}, std::pair{" WARN ", "<4>"}, std::pair{" INFO ", "<6>"},
          std::pair{" DEBUG ", "<7>"}, std::pair{" TRACE ", "<7>"}}) {
        const auto at = line.find(level);
        if (at != std::string::npos && at < 40) return priority;
    }
    return "?";
}

class ServerLinesTest : public ConsoleProgramTest {
  protected:
    // Runs the console program with standard output and standard error appended to `file`, as
    // systemd connects a service to the journal, and returns the exit code.
    int run_into(const fs::path& file, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env) {
        std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" >>\"$KESTRIN_TEST_OUTPUT\" 2>&1",
                                            kBinary};
        sh_args.insert(sh_args.end(), args.begin(), args.end());
        env.emplace_back("KESTRIN_TEST_OUTPUT", file.string());
        auto out =
            kestrin::platform::run_process(ProcessCommand{"/bin/sh", std::move(sh_args), std::move(env)});
        if (!out) throw std::runtime_error(out.error());
        return out->exit_code;
    }
    fs::path data() const { return sandbox.path("data"); }
};

// With JOURNAL_STREAM naming the file its output goes to, every line begins with its level's
// syslog priority and reads on exactly as elsewhere; naming another file, or unset, nothing
// changes. Standard error's one line is an error in the journal too.
TEST_F(ServerLinesTest, TheJournalGetsEachLinesPriorityAndNothingElseDoes) {
    sandbox.write_file("plain-file", "x");
    const std::vector<std::string> args = {"--headless", "--bogus-flag", "--data-dir",
                                           sandbox.path("plain-file/sub").string()};
    struct Case {
        const char* name;
        enum { output, other_file, unset } journal;
    };
    std::vector<std::string> plain_records;
    for (const Case c : {Case{"unset", Case::unset}, Case{"named output", Case::output},
                         Case{"another file", Case::other_file}}) {
        SCOPED_TRACE(c.name);
        const fs::path out = sandbox.write_file(std::string("out-") + std::to_string(c.journal), "");
        const fs::path other = sandbox.write_file("other", "");
        std::vector<std::pair<std::string, std::string>> env = {{"SPDLOG_LEVEL", "debug"}};
        if (c.journal != Case::unset)
            env.emplace_back("JOURNAL_STREAM", stream_id(c.journal == Case::output ? out : other));
        EXPECT_EQ(run_into(out, args, env), 1);
        const std::string text = kestrin::testing::read_file(out);
        std::string unprefixed;
        std::size_t errors = 0, warnings = 0, infos = 0;
        for (const std::string& line : lines_of(text)) {
            std::string rest = line;
            if (c.journal == Case::output) {
                ASSERT_GE(line.size(), 3u) << text;
                const std::string priority = line.substr(0, 3);
                rest = line.substr(3);
                if (rest.starts_with("Headless mode error: ")) {
                    EXPECT_EQ(priority, "<3>") << line;
                } else {
                    EXPECT_EQ(priority, priority_of_level(rest)) << line;
                }
                errors += priority == "<3>";
                warnings += priority == "<4>";
                infos += priority == "<6>";
            } else {
                EXPECT_FALSE(line.starts_with("<")) << line;
            }
            unprefixed += rest + "\n";
        }
        // The text after the priority is the text written elsewhere.
        const std::vector<std::string> records = kestrin::testing::log_records(unprefixed);
        EXPECT_NE(unprefixed.find("\nHeadless mode error: Failed to create database directory: "),
                  std::string::npos)
            << text;
        if (c.journal == Case::unset) {
            plain_records = records;
        } else {
            EXPECT_EQ(records, plain_records);
        }
        if (c.journal == Case::output) {
            EXPECT_GE(errors, 2u) << text;  // the data folder's line and standard error's
            EXPECT_EQ(warnings, 1u) << text;
            EXPECT_GE(infos, 1u) << text;
        }
    }
}

// Once read, the customer key is overwritten in the program's own argument memory: the command
// line that every local user sees holds -k and a mask, while registration sent the key. Both
// programs take -k.
TEST_F(ServerLinesTest, TheCustomerKeyLeavesTheCommandLineOnceRead) {
    const std::string key = "ck-7f3e9a1bQZ";
    std::vector<std::string> programs = {kBinary};
    if (fs::exists(kDesktopBinary)) programs.push_back(kDesktopBinary);
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        fs::remove_all(data());
        const std::size_t registered_before = dash.requests().size();
        auto r =
            start({"--headless", "-d", dash.url(), "-k", key, "--data-dir", data().string()}, {}, program);
        ASSERT_TRUE(wait_until([&] { return r.logged(kRunningLine); }, 60s));
        const std::string cmdline =
            kestrin::testing::read_file("/proc/" + std::to_string(r.child->pid()) + "/cmdline");
        EXPECT_EQ(cmdline.find(key), std::string::npos);
        // Every other argument is left as it was given, and the key's place holds only the mask:
        // no byte of the key is left (the temporary folder's random name may hold runs of them,
        // so the arguments are compared whole rather than searched).
        std::vector<std::string> arguments;
        for (std::size_t at = 0; at < cmdline.size();) {
            const std::size_t end = std::min(cmdline.find('\0', at), cmdline.size());
            arguments.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        ASSERT_FALSE(arguments.empty()) << cmdline;
        arguments.erase(arguments.begin());  // the program's own name
        const std::vector<std::string> expected = {
            "--headless", "-d",           dash.url(), "-k", std::string(key.size(), '*'),
            "--data-dir", data().string()};
        EXPECT_EQ(arguments, expected) << cmdline;
        const auto out = interrupt(std::move(r));
        EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
        bool sent = false;
        const auto requests = dash.requests();
        for (std::size_t i = registered_before; i < requests.size(); ++i) {
            if (requests[i].target == "/api/agents/register")
                sent = requests[i].json()["customerIdentifier"] == key;
        }
        EXPECT_TRUE(sent) << "registration did not send the key";
        EXPECT_EQ(out.stdout_bytes.find(key), std::string::npos);
    }
}

// A stop that cuts a dashboard job leaves the shutdown's counts as they are and names the job
// and the run the dashboard keeps as running. The first poll comes 30 s after the start.
TEST_F(ServerLinesTest, AStopThatCutsADashboardJobNamesIt) {
    const fs::path src = sandbox.write_file("job-src.txt", "dashboard job payload");
    dash.script(
        "GET", "/api/jobs/agent/agent-1",
        {Reply::envelope({{"jobs", nlohmann::json::array({{{"id", "j1"},
                                                           {"name", "nightly copy"},
                                                           {"schedule", "* * * * *"},
                                                           {"source", src.string()},
                                                           {"destination", sandbox.path("dst.txt").string()},
                                                           {"protocol", "local"},
                                                           {"enabled", true}}})}})});
    // The transfer's report is held: the job is in the middle of its run when the stop comes.
    dash.script("POST", "/api/transfers",
                {FakeDashboard::default_reply("POST", "/api/transfers").held_until_released()});
    auto r = start({"--headless", "-d", dash.url(), "-k", "customer-key", "--data-dir", data().string()});
    ASSERT_TRUE(wait_until([&] { return requested("/api/transfers", "POST"); }, 120s));
    const auto out = stop_with(r, SIGTERM);
    dash.release_held();
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    const auto lines = run_messages(out.stdout_bytes);
    EXPECT_TRUE(has(lines,
                    "The stop cut dashboard job 'nightly copy' (j1) before its end was reported: the "
                    "dashboard keeps its run run-1 as running"))
        << out.stdout_bytes;
    EXPECT_TRUE(has(lines, "  - Running: 0 (will wait for completion)"));
    EXPECT_TRUE(has(lines, "All running transfers completed before shutdown timeout"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Headless agent stopped gracefully");
}

// A start that ends with the system's bare message keeps it as it is, and the ERROR line just
// before names the file and what was done to it.
TEST_F(ServerLinesTest, ABareSystemErrorAtTheStartIsNamedByTheLineBeforeIt) {
    struct Case {
        const char* name;
        fs::path blocked;  // made a folder (config.toml) or a file (the data folder's parent)
        bool config;
        std::string target;
        std::string line_start;  // the ERROR line up to the system's message
    };
    const fs::path config = sandbox.path("home/.config/kestrin-agent/config.toml");
    const std::vector<Case> cases = {
        {"a folder where config.toml should be", config, true, "kestrin_agent::headless",
         "Could not read " + config.string() + " to save the agent's credentials: "},
        {"a data folder under a file", sandbox.path("plain-file"), false, "kestrin_agent::db",
         "Could not create the data folder " + sandbox.path("plain-file/data").string() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sandbox.path("home/.config"));
        fs::remove_all(sandbox.path("plain-file"));
        if (c.config) {
            fs::create_directories(c.blocked);
        } else {
            sandbox.write_file("plain-file", "x");
        }
        const fs::path dir = c.config ? data() : sandbox.path("plain-file/data");
        const auto out =
            run({"--headless", "-d", dash.url(), "-k", "customer-key", "--data-dir", dir.string()});
        EXPECT_EQ(out.exit_code, 1);
        ASSERT_TRUE(out.stderr_bytes.starts_with("Headless mode error: ")) << out.stderr_bytes;
        std::string bare = out.stderr_bytes.substr(std::string("Headless mode error: ").size());
        if (!c.config) {
            const std::string prefix = "Failed to create database directory: ";
            ASSERT_TRUE(bare.starts_with(prefix)) << bare;
            bare = bare.substr(prefix.size());
        }
        ASSERT_TRUE(bare.ends_with("\n"));
        bare.pop_back();
        // The system's own words, with no file in them.
        EXPECT_EQ(bare.find('/'), std::string::npos) << bare;
        const auto lines = log_messages(out.stdout_bytes, c.target);
        EXPECT_TRUE(has(lines, c.line_start + bare)) << out.stdout_bytes;
        // It is the last ERROR line.
        const auto last_error = out.stdout_bytes.rfind(" ERROR ");
        ASSERT_NE(last_error, std::string::npos);
        EXPECT_NE(out.stdout_bytes.find(c.line_start, last_error), std::string::npos) << out.stdout_bytes;
    }
}

}  // namespace
