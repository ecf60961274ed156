/*
 * Tests the job-hook module. JobHooks holds three optional command strings read from and written
 * to a JSON object. build_hook_env makes the five KESTRIN_ variables. run_hook starts one command,
 * through sh -c or directly, and collects its exit code and its UTF-8-cleaned output. The
 * job-level runners pick one field, run it with a fixed status and byte count, and turn a non-zero
 * exit or a failed start into a HookFailure. The running tests use a sandbox folder with
 * executable scripts written into it.
 */
#include "core/hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fixtures/sandbox.hpp"
#include "platform/uuid.hpp"

namespace {

using kestrin::core::HookFailure;
using kestrin::core::JobHooks;
using kestrin::platform::Uuid;
using kestrin::testing::read_file;
using kestrin::testing::ScopedEnv;

// Parsed once for all tests; the dereference relies on the fixed text being a valid UUID.
const Uuid kId = *Uuid::parse("0f8e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b");

// ---- JSON form ----

TEST(JobHooksJson, ReadsTheStoredForm) {
    // Unknown keys are ignored, null reads like an absent key, and an empty string stays set. A
    // key repeated at the top level is refused even when one copy is null, while repeats inside an
    // ignored value are tolerated. Any non-string value, and any top level that is not an object,
    // is refused.
    struct Case {
        const char* json;
        std::optional<JobHooks> expected;  // nullopt: unreadable
    } cases[] = {
        {R"({"pre_transfer":"echo hi"})", JobHooks{"echo hi", std::nullopt, std::nullopt}},
        {R"({"pre_transfer":null,"other":5})", JobHooks{}},
        {R"({})", JobHooks{}},
        {R"({"pre_transfer":"a","post_transfer":"b","on_failure":"c"})", JobHooks{"a", "b", "c"}},
        {R"({"pre_transfer":""})", JobHooks{"", std::nullopt, std::nullopt}},
        {R"({"Pre_Transfer":"x"})", JobHooks{}},  // keys match with their case
        {R"({"other":{"pre_transfer":1,"pre_transfer":2},"on_failure":"f"})",
         JobHooks{std::nullopt, std::nullopt, "f"}},
        {R"({"pre_transfer":"a","pre_transfer":"b"})", std::nullopt},
        {R"({"on_failure":null,"on_failure":"x"})", std::nullopt},
        {R"({"pre_transfer":3})", std::nullopt},
        {R"({"post_transfer":true})", std::nullopt},
        {R"({"on_failure":["x"]})", std::nullopt},
        {R"({"pre_transfer":"a")", std::nullopt},
        {R"([])", std::nullopt},
        {R"(null)", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = kestrin::core::parse_job_hooks(c.json);
        if (c.expected) {
            // ASSERT stops before dereferencing a failed parse and prints its error.
            ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
            EXPECT_EQ(*got, *c.expected) << c.json;
        } else {
            EXPECT_FALSE(got.has_value()) << c.json;
        }
    }
}

// Stored text nested a million levels deep is refused from its bytes, before a tree is built.
TEST(JobHooksJson, RefusesDeepNesting) {
    const std::string prefix = R"({"other":)";
    const std::string deep = prefix + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    const auto got = kestrin::core::parse_job_hooks(deep);
    ASSERT_FALSE(got.has_value());
    // The prefix is 9 bytes, and the outer "{" is level 1, so the 128th "[" opens level 129 at
    // byte 9 + 127 = 136. That first level over the limit is the byte reported.
    EXPECT_EQ(got.error(), "nesting deeper than 128 levels at byte " + std::to_string(prefix.size() + 127));
    // Within the limit the same shape reads.
    const std::string fits = prefix + std::string(127, '[') + std::string(127, ']') + "}";
    // "other" is an unknown key, so the accepted text reads as empty hooks.
    EXPECT_EQ(kestrin::core::parse_job_hooks(fits), JobHooks{});
}

// Every field is written, absent ones as null, in a fixed key order. Quotes and newlines survive a
// write then read.
TEST(JobHooksJson, WritesAllThreeKeysInOrderWithNulls) {
    EXPECT_EQ(kestrin::core::to_json_text(JobHooks{"echo hi", std::nullopt, std::nullopt}),
              R"({"pre_transfer":"echo hi","post_transfer":null,"on_failure":null})");
    EXPECT_EQ(kestrin::core::to_json_text(JobHooks{}),
              R"({"pre_transfer":null,"post_transfer":null,"on_failure":null})");
    const JobHooks full{"a \"q\"", "b", "c\n"};
    auto back = kestrin::core::parse_job_hooks(kestrin::core::to_json_text(full));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, full);
}

TEST(JobHooksJson, ReadsAParsedValue) {
    auto ok = kestrin::core::job_hooks_from_json(nlohmann::json::parse(R"({"post_transfer":"p"})"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (JobHooks{std::nullopt, "p", std::nullopt}));
    // A parsed value that is not an object, or a field of the wrong type, is refused just as in
    // the text form.
    EXPECT_FALSE(kestrin::core::job_hooks_from_json(nlohmann::json(7)).has_value());
    EXPECT_FALSE(
        kestrin::core::job_hooks_from_json(nlohmann::json::parse(R"({"pre_transfer":1})")).has_value());
}

// ---- environment ----

TEST(HookEnv, HoldsTheFiveVariables) {
    // The byte count is written in decimal and the id in lowercase hyphenated form. The whole map
    // is compared, so no sixth variable may appear.
    const auto env = kestrin::core::build_hook_env(kId, "/src/a b.txt", "/dst/x", "completed", 1048576);
    const kestrin::core::HookEnv expected{
        {"KESTRIN_TRANSFER_ID", "0f8e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b"},
        {"KESTRIN_SOURCE_PATH", "/src/a b.txt"},
        {"KESTRIN_DEST_PATH", "/dst/x"},
        {"KESTRIN_STATUS", "completed"},
        {"KESTRIN_BYTES_TRANSFERRED", "1048576"},
    };
    EXPECT_EQ(env, expected);
    EXPECT_EQ(kestrin::core::build_hook_env(kId, "", "", "queued", 0).at("KESTRIN_BYTES_TRANSFERRED"), "0");
}

// ---- running ----

class HookRun : public kestrin::testing::SandboxTest {
  protected:
    // An executable script in the sandbox.
    std::filesystem::path script(const std::string& name, const std::string& body) {
        // The shebang line makes the kernel run the body with /bin/sh once chmod marks the file
        // executable.
        auto p = sandbox.write_file("bin/" + name, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }
};

// Prints the five variables joined by "|" with no newline, so outputs can be compared exactly.
constexpr const char* kPrintEnv =
    "printf '%s|%s|%s|%s|%s' \"$KESTRIN_TRANSFER_ID\" \"$KESTRIN_SOURCE_PATH\" \"$KESTRIN_DEST_PATH\" "
    "\"$KESTRIN_STATUS\" \"$KESTRIN_BYTES_TRANSFERRED\"";

TEST_F(HookRun, ThroughShellSeesTheFiveVariables) {
    // "/out/$x" comes back unchanged: values reach the hook only as variables and are never pasted
    // into the command text.
    const auto env = kestrin::core::build_hook_env(kId, "/data/in put", "/out/$x", "queued", 0);
    auto out = kestrin::core::run_hook(kPrintEnv, env);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout_text, "0f8e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b|/data/in put|/out/$x|queued|0");
    EXPECT_EQ(out->stderr_text, "");
    EXPECT_EQ(out->exit_code, 0);
}

TEST_F(HookRun, DirectStartSeesTheFiveVariablesAndNoShellCharacters) {
    // ";" and "&" do not send a command line to the shell: the program's
    // name holds them.
    const auto prog = script("run;me&now", std::string(kPrintEnv) + "\nprintf ' args=%s' \"$#\"\n");
    const auto env = kestrin::core::build_hook_env(kId, "s", "d", "failed", 0);
    auto out = kestrin::core::run_hook(prog.string(), env);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout_text, "0f8e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b|s|d|failed|0 args=0");
}

// A shell is used only when the command contains a space, "|" or ">". A tab does not count, so
// "a\tb" runs as a program of that name. The fake sh echoes "-c" and the command it received.
TEST_F(HookRun, ChoosesShellOnlyForSpacePipeAndGreaterThan) {
    // A fake `sh` first on the search path shows how it was called.
    script("sh", "printf 'sh[%s][%s]' \"$1\" \"$2\"\n");
    script("plain", "printf 'plain'\n");
    script("a\tb", "printf 'tab'\n");
    // The sandbox's bin folder comes first on PATH, so looking up "sh" finds the fake script.
    ScopedEnv path("PATH", sandbox.path("bin").string() + ":" + std::getenv("PATH"));
    struct Case {
        const char* command;
        const char* output;
    } cases[] = {
        {"echo hi", "sh[-c][echo hi]"},
        {"a|b", "sh[-c][a|b]"},
        {"a>log", "sh[-c][a>log]"},
        {"plain", "plain"},
        {"a\tb", "tab"},
    };
    for (const auto& c : cases) {
        auto out = kestrin::core::run_hook(c.command, {});
        ASSERT_TRUE(out.has_value()) << c.command << ": " << out.error();
        EXPECT_EQ(out->stdout_text, c.output) << c.command;
    }
}

// Errors are the OS's texts for the failed start. "exit" and the ";x" name have no space, pipe or
// ">", so each is looked up as a program and not found.
TEST_F(HookRun, StartErrorsAreTheOsTexts) {
    const auto not_exec = sandbox.write_file("bin/noexec", "#!/bin/sh\necho no\n");
    ::chmod(not_exec.c_str(), 0644);
    struct Case {
        std::string command;
        const char* error;
    } cases[] = {
        {"exit", "No such file or directory"},  // a shell word, but no program of that name
        {"", "No such file or directory"},
        {"kestrin-no-such-program;x", "No such file or directory"},
        {not_exec.string(), "Permission denied"},
    };
    for (const auto& c : cases) {
        auto out = kestrin::core::run_hook(c.command, {});
        ASSERT_FALSE(out.has_value()) << c.command;
        EXPECT_EQ(out.error(), c.error) << c.command;
    }
}

// With PATH holding only an empty folder, the command needs a shell that cannot be found, so this
// is a start error and not an exit code.
TEST_F(HookRun, MissingShellIsAStartError) {
    ScopedEnv path("PATH", sandbox.path("empty").string());
    auto out = kestrin::core::run_hook("echo hi", {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "No such file or directory");
}

// A non-zero exit is still a successful run carrying both outputs.
TEST_F(HookRun, ReportsExitCodesAndOutputWhateverTheCode) {
    auto out = kestrin::core::run_hook("echo out; echo err >&2; exit 3", {});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(out->stdout_text, "out\n");
    EXPECT_EQ(out->stderr_text, "err\n");

    auto killed = kestrin::core::run_hook("kill -9 $$", {});
    ASSERT_TRUE(killed.has_value());
    // Death by signal is reported as 128 plus the signal, here 137 for SIGKILL.
    EXPECT_EQ(killed->exit_code, 128 + 9);
}

TEST_F(HookRun, InvalidUtf8OutputIsReplaced) {
    // Each invalid sequence becomes one U+FFFD: the lone "\377", the cut-off two-byte "\342\202",
    // and "\300" before "x" on standard error.
    auto out = kestrin::core::run_hook(R"(printf 'a\377b\342\202'; printf '\300x' >&2)", {});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_text,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(out->stderr_text, "\xEF\xBF\xBDx");
}

TEST_F(HookRun, LargeOutputOnBothPipesDoesNotBlock) {
    // 1 MiB to standard error first, then 1 MiB to standard output: a runner
    // that read one pipe to its end before the other would hang here.
    auto out = kestrin::core::run_hook(
        "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o", {});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->exit_code, 0);
    // Both streams arrive whole, 1048576 bytes each.
    EXPECT_EQ(out->stdout_text, std::string(1048576, 'o'));
    EXPECT_EQ(out->stderr_text, std::string(1048576, 'e'));
}

TEST_F(HookRun, StandardInputIsDevNullAndWorkingFolderIsInherited) {
    auto in = kestrin::core::run_hook("readlink /proc/self/fd/0", {});
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->stdout_text, "/dev/null\n");

    // With standard input at /dev/null, cat sees end of input at once and prints nothing instead
    // of waiting.
    auto cat = kestrin::core::run_hook("cat", {});  // started directly, reads to the end at once
    ASSERT_TRUE(cat.has_value());
    EXPECT_EQ(cat->stdout_text, "");

    auto pwd = kestrin::core::run_hook("pwd -P", {});
    ASSERT_TRUE(pwd.has_value());
    // canonical resolves links, because "pwd -P" prints the physical folder.
    EXPECT_EQ(pwd->stdout_text, std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

TEST_F(HookRun, InheritsTheEnvironmentAndReplacesKestrinVariables) {
    ScopedEnv status("KESTRIN_STATUS", "inherited");
    ScopedEnv other("KESTRIN_TEST_OTHER", "kept");
    // Variables passed in override inherited ones of the same name, while every other inherited
    // variable, even one with the KESTRIN_ prefix, passes through.
    auto out = kestrin::core::run_hook(R"(printf '%s %s' "$KESTRIN_STATUS" "$KESTRIN_TEST_OTHER")",
                                       kestrin::core::build_hook_env(kId, "s", "d", "queued", 0));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_text, "queued kept");
}

// ---- job-level runners ----

class JobHookRun : public kestrin::testing::SandboxTest {
  protected:
    // A hook that writes its view of the variables to a file.
    std::string recorder() const { return std::string(kPrintEnv) + " > \"$KESTRIN_TEST_RECORD\""; }
    // Declared before record_env, so it is initialised before record_env reads it.
    std::filesystem::path record = sandbox.path("record.txt");
    // Exports the record path for the lifetime of the fixture, so every hook started in a test can
    // write there.
    ScopedEnv record_env{"KESTRIN_TEST_RECORD", record.string()};
};

// Pre-transfer reports "queued" and 0 bytes, post-transfer "completed" with the given count, and
// on-failure "failed" and 0. Each hook overwrites the record, so every read sees only its own
// runner.
TEST_F(JobHookRun, EachRunnerPassesItsStatusAndByteCount) {
    const std::string id = "0f8e2a1c-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
    {
        JobHooks hooks{recorder(), std::nullopt, std::nullopt};
        EXPECT_TRUE(kestrin::core::run_pre_transfer_hook(hooks, kId, "/s", "/d").has_value());
        EXPECT_EQ(read_file(record), id + "|/s|/d|queued|0");
    }
    {
        JobHooks hooks{std::nullopt, recorder(), std::nullopt};
        EXPECT_TRUE(kestrin::core::run_post_transfer_hook(hooks, kId, "/s", "/d", 1048576).has_value());
        EXPECT_EQ(read_file(record), id + "|/s|/d|completed|1048576");
    }
    {
        JobHooks hooks{std::nullopt, std::nullopt, recorder()};
        EXPECT_TRUE(kestrin::core::run_on_failure_hook(hooks, kId, "/s", "/d").has_value());
        EXPECT_EQ(read_file(record), id + "|/s|/d|failed|0");
    }
}

TEST_F(JobHookRun, AbsentFieldSucceedsWithoutStartingAnything) {
    // Every other field is set, so a runner that picked the wrong one would
    // leave the record behind.
    JobHooks only_pre{recorder(), std::nullopt, std::nullopt};
    EXPECT_TRUE(kestrin::core::run_post_transfer_hook(only_pre, kId, "s", "d", 5).has_value());
    EXPECT_TRUE(kestrin::core::run_on_failure_hook(only_pre, kId, "s", "d").has_value());
    JobHooks no_pre{std::nullopt, recorder(), recorder()};
    EXPECT_TRUE(kestrin::core::run_pre_transfer_hook(no_pre, kId, "s", "d").has_value());
    // No record file means none of the three calls started a command.
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(JobHookRun, FailuresCarryTheExitCodeOrTheStartError) {
    // SIGTERM gives 128 + 15 = 143 through the same signal rule as run_hook.
    JobHooks exits{"exit 3", "exit 1", "kill -TERM $$"};
    EXPECT_EQ(kestrin::core::run_pre_transfer_hook(exits, kId, "s", "d").error(),
              (HookFailure{HookFailure::Kind::ExitCode, 3, {}}));
    EXPECT_EQ(kestrin::core::run_post_transfer_hook(exits, kId, "s", "d", 0).error(),
              (HookFailure{HookFailure::Kind::ExitCode, 1, {}}));
    EXPECT_EQ(kestrin::core::run_on_failure_hook(exits, kId, "s", "d").error(),
              (HookFailure{HookFailure::Kind::ExitCode, 128 + 15, {}}));

    // The empty post_transfer string is set, unlike nullopt, so it is run and fails to start. A
    // start error carries code 0 and the OS text.
    JobHooks cannot_start{"exit", "", std::nullopt};
    EXPECT_EQ(kestrin::core::run_pre_transfer_hook(cannot_start, kId, "s", "d").error(),
              (HookFailure{HookFailure::Kind::StartError, 0, "No such file or directory"}));
    EXPECT_EQ(kestrin::core::run_post_transfer_hook(cannot_start, kId, "s", "d", 0).error(),
              (HookFailure{HookFailure::Kind::StartError, 0, "No such file or directory"}));
}

TEST_F(JobHookRun, HookOutputNeverReachesTheAgentsOutput) {
    // Point the agent's own standard output and error at a file for the run.
    const auto sink = sandbox.path("agent-output.txt");
    // Flushing first keeps output already buffered by the test out of the sink.
    std::fflush(stdout);
    std::fflush(stderr);
    // The real descriptors are saved so they can be restored after the run.
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    FILE* f = std::fopen(sink.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ::dup2(::fileno(f), 1);
    ::dup2(::fileno(f), 2);
    JobHooks hooks{"echo to-stdout; echo to-stderr >&2", std::nullopt, std::nullopt};
    const auto result = kestrin::core::run_pre_transfer_hook(hooks, kId, "s", "d");
    // Anything written through stdio during the run is flushed into the sink before the
    // descriptors are put back.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    std::fclose(f);
    EXPECT_TRUE(result.has_value());
    // An empty sink shows that both hook streams went to the runner's pipes and not to inherited
    // descriptors.
    EXPECT_EQ(read_file(sink), "");
}

}  // namespace
