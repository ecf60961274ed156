// Time from a stop request to the return of an operation that waits on a peer which never
// answers, against the time-out that alone would end the wait. Real peers on loopback: a
// listener whose accept queue is full, a real sshd held with SIGSTOP, and the fake dashboard
// holding its answer to a registration.
//
// Each case runs 20 rounds: the operation starts on a thread of its own, the stop is
// requested once the operation is seen waiting (its SYN unanswered, its connection made, its
// request received), and the time until it returns is taken.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/protocols/sftp_handler.hpp"
#include "dashboard/client.hpp"
#include "dashboard/config.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/loopback_listener.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"
#include "platform/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kestrin::core::protocols::SftpHandler;
using kestrin::testing::sockets_toward;
using kestrin::testing::TcpState;

constexpr int kRounds = 20;

struct Case {
    std::string name;
    std::chrono::milliseconds timeout;  // what would end the wait without a stop
    std::function<void(std::stop_token)> operation;
    std::function<bool()> waiting;  // holds once the operation waits on its peer
    std::function<void()> before = [] {};
    std::function<void()> after = [] {};
};

// Milliseconds from each stop request to the operation's return; empty when a round failed.
std::vector<double> measure(const Case& c) {
    std::vector<double> took;
    for (int i = 0; i < kRounds; ++i) {
        c.before();
        std::stop_source stop;
        auto ended = std::async(std::launch::async, [&] { c.operation(stop.get_token()); });
        if (!kestrin::testing::wait_until(c.waiting, std::chrono::seconds(30))) {
            std::fprintf(stderr, "%s: the operation never reached its wait\n", c.name.c_str());
            stop.request_stop();
            c.after();
            return {};
        }
        const auto stopped_at = Clock::now();
        stop.request_stop();
        ended.wait();
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stopped_at).count());
        c.after();
    }
    return took;
}

SftpHandler patient(const kestrin::testing::SshdServer& server, std::uint16_t port) {
    SftpHandler h(server.host(), server.user(), std::nullopt, server.key_path(), port);
    h.set_known_hosts_file(server.known_hosts());
    return h;
}

}  // namespace

int main() {
    kestrin::log::set_stdout_enabled(false);
    kestrin::core::protocols::init_ssh_library();
    kestrin::testing::Sandbox sandbox;
    kestrin::testing::SshdServer server;
    const std::string remote = "kestrin-remote-stop-bench";
    server.write_remote_file(remote, std::string(1 << 20, 'b'));

    kestrin::testing::Listener dead(0);
    dead.fill_queue();
    const auto dead_handler = patient(server, dead.port());
    const auto frozen_handler = patient(server, server.port());
    int established = 0;
    const auto freeze = [&] {
        established = sockets_toward(server.port(), TcpState::established);
        server.pause();
    };
    const auto frozen_waits = [&] {
        return sockets_toward(server.port(), TcpState::established) > established;
    };
    const auto thaw = [&] { server.resume(); };

    kestrin::testing::FakeDashboard dash;
    std::vector<kestrin::testing::Reply> held(
        kRounds,
        kestrin::testing::FakeDashboard::default_reply("POST", "/api/agents/register").held_until_released());
    dash.script("POST", "/api/agents/register", held);
    kestrin::dashboard::DashboardConfig config;
    config.url = dash.url();
    config.api_key = "customer-key";
    std::size_t requests = 0;

    int syn_sent = 0;
    const std::vector<Case> cases = {
        {"SFTP connect, server never accepts", SftpHandler::kDefaultConnectTimeout,
         [&](std::stop_token s) { (void)dead_handler.get_file_size(remote, std::move(s)); },
         [&] { return sockets_toward(dead.port(), TcpState::syn_sent) > syn_sent; },
         [&] { syn_sent = sockets_toward(dead.port(), TcpState::syn_sent); }},
        {"SFTP size query, server frozen", SftpHandler::kDefaultStallTimeout,
         [&](std::stop_token s) { (void)frozen_handler.get_file_size(remote, std::move(s)); }, frozen_waits,
         freeze, thaw},
        {"SFTP remote checksum, server frozen", SftpHandler::kDefaultStallTimeout,
         [&](std::stop_token s) { (void)frozen_handler.calculate_remote_checksum(remote, std::move(s)); },
         frozen_waits, freeze, thaw},
        {"dashboard registration, never answered", kestrin::dashboard::kDefaultRequestTimeout,
         [&](std::stop_token s) {
             auto client = kestrin::dashboard::DashboardClient::create(config, {});
             if (client) (void)client->register_agent(std::move(s));
         },
         [&] { return dash.request_count() > requests; }, [&] { requests = dash.request_count(); }},
    };

    std::printf("%-40s %12s %12s %12s\n", "stop reaching", "median ms", "max ms", "time-out ms");
    int failed = 0;
    for (const auto& c : cases) {
        auto took = measure(c);
        if (took.empty()) {
            ++failed;
            continue;
        }
        std::sort(took.begin(), took.end());
        std::printf("%-40s %12.2f %12.2f %12lld\n", c.name.c_str(), took[took.size() / 2], took.back(),
                    static_cast<long long>(c.timeout.count()));
    }
    return failed == 0 ? 0 : 1;
}
