// A stop request ends a TCP connect wherever it waits: on a server that never accepts, and
// in the name lookup before it, with a resolver that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "fixtures/loopback_listener.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/tcp_socket.hpp"

namespace {

namespace platform = kestrin::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStopGrace = 2s;  // room for a busy machine; a stop itself takes microseconds
const std::string kCanceled = "Operation canceled (os error 125)";

TEST(TcpConnectStop, AStopEndsTheWaitForAServerThatNeverAccepts) {
    kestrin::testing::Listener dead(0);
    dead.fill_queue();
    const int waiting_before =
        kestrin::testing::sockets_toward(dead.port(), kestrin::testing::TcpState::syn_sent);
    std::stop_source stop;
    auto connected = std::async(std::launch::async, [&] {
        return platform::connect_tcp("127.0.0.1", dead.port(), std::chrono::hours(1), stop.get_token());
    });
    ASSERT_TRUE(kestrin::testing::wait_until([&] {
        return kestrin::testing::sockets_toward(dead.port(), kestrin::testing::TcpState::syn_sent) >
               waiting_before;
    }));
    stop.request_stop();
    ASSERT_EQ(connected.wait_for(kStopGrace), std::future_status::ready);
    const auto sock = connected.get();
    ASSERT_FALSE(sock);
    EXPECT_EQ(sock.error(), kCanceled);
}

TEST(TcpConnectStop, AConnectStoppedBeforeItStartsNeitherLooksUpNorConnects) {
    kestrin::testing::Listener listener;
    std::stop_source stop;
    stop.request_stop();
    for (const std::string host : {"127.0.0.1", "localhost", "kestrin-never-looked-up.test"}) {
        SCOPED_TRACE(host);
        const auto sock = platform::connect_tcp(host, listener.port(), 60s, stop.get_token());
        ASSERT_FALSE(sock);
        EXPECT_EQ(sock.error(), kCanceled);
        EXPECT_FALSE(listener.was_connected());
    }
}

// What the child of the lookup test reports through its exit status.
enum LookupChild : int { stopped_in_time = 0, wrong_outcome = 1, late = 2, no_query = 3, cannot_set_up = 77 };

// Runs in a child process of its own, in a mount namespace whose /etc/resolv.conf names a
// loopback resolver that this process binds and never answers.
int lookup_child(const std::string& resolv_conf) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return cannot_set_up;
    const platform::UniqueFd resolver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(53);
    if (::bind(resolver.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return cannot_set_up;

    std::stop_source stop;
    Clock::time_point stopped_at{};
    bool queried = false;
    std::thread silent_resolver([&] {
        pollfd p{resolver.get(), POLLIN, 0};
        queried = ::poll(&p, 1, 60'000) == 1;  // the lookup's first query arrived
        stopped_at = Clock::now();
        stop.request_stop();
    });
    const auto sock = platform::connect_tcp("kestrin-lookup.test", 22, 60s, stop.get_token());
    const auto returned_at = Clock::now();
    silent_resolver.join();
    if (!queried) return no_query;
    if (sock || sock.error() != kCanceled) return wrong_outcome;
    return returned_at - stopped_at < kStopGrace ? stopped_in_time : late;
}

TEST(TcpConnectStop, AStopEndsANameLookupThatNoResolverAnswers) {
    kestrin::testing::Sandbox sandbox;
    const auto resolv_conf = sandbox.path("resolv.conf");
    // One attempt with a long time-out: the resolver alone would wait far beyond the test.
    std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(lookup_child(resolv_conf.string()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == cannot_set_up)
        GTEST_SKIP() << "no mount namespace or loopback port 53 for a resolver of our own";
    EXPECT_EQ(WEXITSTATUS(status), stopped_in_time)
        << "1: not stopped, 2: stopped late, 3: no query reached the resolver";
}

}  // namespace
