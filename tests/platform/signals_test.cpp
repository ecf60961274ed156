#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/os_error.hpp"

namespace kestrin::platform::signals_test {
namespace {
using kestrin::platform::block_shutdown_signals;
using kestrin::platform::errno_text;
using kestrin::platform::ShutdownListener;

// Every descriptor the process may have is taken, so that the handlers' pipe cannot be made.
void use_up_descriptors() {
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) std::_Exit(3);
    while (::dup(STDERR_FILENO) >= 0) {
    }
    if (errno != EMFILE) std::_Exit(4);
}

// The failed call is named with its own error, by the blocking of the signals and by the
// listener that would take them.
void install_without_descriptors() {
    use_up_descriptors();
    const std::string expected = "pipe2: " + errno_text(EMFILE);
    const auto blocked = block_shutdown_signals();
    if (blocked || blocked.error() != expected) std::_Exit(1);
    const auto listener = ShutdownListener::start();
    if (listener || listener.error() != expected) std::_Exit(2);
    std::_Exit(0);
}

class SignalsTest : public ::testing::Test {
  protected:
    // The handlers are installed once per process: each case starts a process of its own.
    SignalsTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalsTest, APipeThatCannotBeMadeIsReportedAsThePipesFailure) {
    EXPECT_EXIT(install_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrin::platform::signals_test
