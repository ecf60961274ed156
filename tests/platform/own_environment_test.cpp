// The variables the program sets for itself: they stand in its own environment, its children
// start without them, a user's own value is kept and passed on, and nothing is set beside a
// running thread. Each case runs in a process of its own, which has no other thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/environment.hpp"
#include "platform/process.hpp"

namespace {

using kestrin::platform::is_own_env;
using kestrin::platform::run_process;
using kestrin::platform::set_own_env_unless_set;

// What a shell started by the program sees of the two test variables.
std::string seen_by_a_child(std::vector<std::pair<std::string, std::string>> env = {}) {
    const auto out =
        run_process({"sh",
                     {"-c", R"(printf '%s|%s' "${KESTRIN_TEST_OWN-unset}" "${KESTRIN_TEST_USERS-unset}")"},
                     std::move(env)});
    return out ? out->stdout_bytes : "error: " + out.error();
}

// The child's checks: an exit code of 0, else the first failure on standard error.
int fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

int own_variables_stay_out_of_children() {
    ::unsetenv("KESTRIN_TEST_OWN");
    ::setenv("KESTRIN_TEST_USERS", "mine", 1);
    const auto own = set_own_env_unless_set("KESTRIN_TEST_OWN", "1");
    if (!own || !*own) return fail("the program's own variable was not set: " + (own ? "" : own.error()));
    const auto users = set_own_env_unless_set("KESTRIN_TEST_USERS", "1");
    if (!users || *users) return fail("the user's value did not stand");
    if (std::string(std::getenv("KESTRIN_TEST_OWN")) != "1")
        return fail("the program does not see its own value");
    if (std::string(std::getenv("KESTRIN_TEST_USERS")) != "mine") return fail("the user's value changed");
    if (!is_own_env("KESTRIN_TEST_OWN") || is_own_env("KESTRIN_TEST_USERS"))
        return fail("is_own_env is wrong");
    if (const auto seen = seen_by_a_child(); seen != "unset|mine") return fail("a child saw " + seen);
    // A value the program gives a child itself is the child's.
    if (const auto seen = seen_by_a_child({{"KESTRIN_TEST_OWN", "given"}}); seen != "given|mine")
        return fail("a child given the variable saw " + seen);
    return 0;
}

int nothing_is_set_beside_a_running_thread() {
    ::unsetenv("KESTRIN_TEST_OWN");
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread other([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
    });
    const auto set = set_own_env_unless_set("KESTRIN_TEST_OWN", "1");
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_all();
    other.join();
    if (set) return fail("set beside a running thread");
    if (set.error() != "2 threads were running already") return fail("the error reads " + set.error());
    if (std::getenv("KESTRIN_TEST_OWN") != nullptr || is_own_env("KESTRIN_TEST_OWN"))
        return fail("it was set");
    return 0;
}

class OwnEnvironment : public ::testing::Test {
  protected:
    // A fresh run of the test program for each case: no thread of an earlier test is left.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OwnEnvironment, TheProgramsOwnVariablesStayOutOfItsChildrenAndAUsersValueIsPassedOn) {
    EXPECT_EXIT(std::exit(own_variables_stay_out_of_children()), ::testing::ExitedWithCode(0), "");
}

TEST_F(OwnEnvironment, NothingIsSetBesideARunningThread) {
    EXPECT_EXIT(std::exit(nothing_is_set_beside_a_running_thread()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
