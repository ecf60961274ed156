// How long each program takes to stop when a stop signal comes in the middle of work, against
// its shutdown time-out. Each case starts the built program on a sandbox, waits until the work
// is under way, sends SIGTERM and times the way to the process's exit. The bound is the
// time-out and the shutdown's short grace; a stop past time-out + 2 s is marked.
// Last, the desktop program's agent (in-process, as the window runs it) is stopped 20 times with
// 50 slow Run Nows in flight: the time from the stop to its end, and how often a thread was
// still running at the bound.
//   bench_stop_time [timeout-secs]   (default 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/paced_job.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "ui/desktop_agent.hpp"
#include "ui/ipc.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::testing::FakeDashboard;
using kestrin::testing::Reply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The programs lie in the build folder, above bench/.
const std::string kBin = fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();

// A loopback port whose accept queue is full, as a firewalled host behaves: a connect to it
// waits for an answer that never comes.
class FullListener {
  public:
    // Binds to port 0 on loopback so the kernel picks a free port, then getsockname writes that
    // port back into `a`, which is reused below as the target of the filler connects. A failure of
    // any of the three calls ends the whole benchmark with status 1.
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("listener");
            std::exit(1);
        }
        port_ = ntohs(a.sin_port);
        // Three non-blocking connects that are never accepted take up the backlog-0 queue, so a
        // later connect's SYN waits unanswered. Their results are ignored because a non-blocking
        // connect usually reports that it is still in progress. The sockets must stay open for the
        // listener's lifetime, since closing them would free the queue.
        for (int i = 0; i < 3; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            static_cast<void>(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
            fillers_.push_back(c);
        }
    }
    // Fillers are closed before the listening socket.
    ~FullListener() {
        for (const int c : fillers_) ::close(c);
        ::close(fd_);
    }
    [[nodiscard]] int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// `program` picks the binary in run_case: "console" runs kestrin_agent_headless and every other
// value runs kestrin_agent. Only "desktop window" also changes the data folder and gets a DISPLAY.
struct Case {
    std::string name;
    std::string program;  // "console", "desktop --headless", "desktop window"
    // Prepares the sandbox and gives the arguments; `ready` tells from the output that the work
    // is under way.
    std::function<std::vector<std::string>(kestrin::testing::Sandbox&, FakeDashboard&)> prepare;
    // Polled every 50 ms while the output mutex is held, with all stdout gathered so far.
    std::function<bool(const std::string& output, kestrin::testing::Sandbox&)> ready;
};

// The desktop window case is given no --data-dir, so its database must sit where that program
// looks under the sandbox home. The other programs are pointed at box/data by headless_args.
fs::path data_dir(const kestrin::testing::Sandbox& box, const std::string& program) {
    return program == "desktop window" ? box.path("home/.local/share/com.kestrin.agent") : box.path("data");
}

void store_job(const fs::path& dir, bool sftp_to_port, int port) {
    fs::create_directories(dir);
    auto conn = kestrin::db::open_connection(dir / "agent.db");
    if (!conn) {
        std::fprintf(stderr, "agent.db: %s\n", conn.error().c_str());
        std::exit(1);
    }
    // The source and the copy sit one level above the data folder: the sandbox root for "data",
    // and home/.local/share for the desktop window. copying() looks at the same parent.
    const fs::path src = dir.parent_path() / "big.bin";
    kestrin::testing::write_random_file(src, 40'000'000);
    static_cast<void>(
        kestrin::testing::store_paced_copy_job(conn->get(), "slow-1", src, dir.parent_path() / "copy.bin"));
    if (sftp_to_port) {
        static_cast<void>(
            kestrin::db::execute(conn->get(),
                                 "UPDATE jobs SET protocol = 'sftp', host = '127.0.0.1', port = ?1, "
                                 "username = 'agent', destination = '/copy.bin' WHERE id = 'slow-1'",
                                 static_cast<std::int64_t>(port)));
    }
}

struct Measured {
    bool ok = false;
    double stop_ms = 0;
    int exit_code = -1;
    std::string why;
    std::string left;  // the threads the shutdown named as still running, if any
};

// The names in the shutdown's ERROR line about threads still running, or "-".
std::string threads_left(const std::string& out) {
    const std::string mark = "threads still running: ";
    const auto at = out.find(mark);
    if (at == std::string::npos) return "-";
    const auto end = out.find(';', at);
    // The length stops at the first ';' after the mark. For example, "threads still running:
    // runner, watcher; waited" gives "runner, watcher". With no ';', npos takes the rest of the
    // output.
    return out.substr(at + mark.size(),
                      end == std::string::npos ? std::string::npos : end - at - mark.size());
}

// Each case gets a fresh sandbox and fake dashboard. The child's shutdown time-out comes from the
// environment, and its update API points at the fake dashboard. `x` is non-null only for the
// desktop window case.
Measured run_case(const Case& c, std::uint64_t timeout_secs, const kestrin::testing::XvfbDisplay* x) {
    kestrin::testing::Sandbox box;
    FakeDashboard dash;
    const auto args = c.prepare(box, dash);
    ProcessCommand command{
        c.program == "console" ? kBin + "/kestrin_agent_headless" : kBin + "/kestrin_agent",
        args,
        {{"KESTRIN_SHUTDOWN_TIMEOUT_SECS", std::to_string(timeout_secs)},
         {"KESTRIN_UPDATE_API_URL", dash.url()},
         {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
         {"NO_AT_BRIDGE", "1"}}};
    if (x) command.env.emplace_back("DISPLAY", x->name());
    auto child = ChildProcess::start(command);
    if (!child) return {false, 0, -1, child.error(), ""};
    // Stdout is gathered by a separate task that runs child->wait and appends each piece under the
    // mutex. The string and mutex are held by shared_ptr so the callback's copies stay valid. On
    // the early-return paths, the std::async future's destructor blocks until wait returns after
    // SIGKILL.
    auto shared = std::make_shared<std::string>();
    auto mutex = std::make_shared<std::mutex>();
    auto output = std::async(std::launch::async, [&child, shared, mutex] {
        return child->wait({}, [&](std::string_view piece) {
            std::lock_guard lock(*mutex);
            shared->append(piece);
        });
    });
    // Up to 120 s is allowed for the work to start, checked every 50 ms. If the child exits first
    // or time runs out, it is killed and the case fails without a time.
    const auto give_up = Clock::now() + 120s;
    while (true) {
        {
            std::lock_guard lock(*mutex);
            if (c.ready(*shared, box)) break;
        }
        if (output.wait_for(50ms) == std::future_status::ready || Clock::now() > give_up) {
            static_cast<void>(child->signal(SIGKILL));
            return {false, 0, -1, "the work never got under way", ""};
        }
    }
    // The clock starts just before SIGTERM, so the time covers delivery of the signal through the
    // end of the child's wait.
    const auto sent = Clock::now();
    static_cast<void>(child->signal(SIGTERM));
    // The wait allows timeout + 120 s before SIGKILL, far past the timeout + 2 s bound in main. A
    // slow stop is therefore measured and marked rather than cut off.
    if (output.wait_for(std::chrono::seconds(timeout_secs) + 120s) != std::future_status::ready) {
        static_cast<void>(child->signal(SIGKILL));
        return {false, 0, -1, "the program did not end", ""};
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    auto out = output.get();
    // The time is kept even when wait reports an error, but the case is not ok.
    if (!out) return {false, ms, -1, out.error(), ""};
    return {true, ms, out->exit_code, "", threads_left(out->stdout_bytes)};
}

bool copying(const kestrin::testing::Sandbox& box, const std::string& program) {
    std::error_code ec;
    // The error_code overload of file_size returns the largest uintmax_t on failure, which is
    // greater than 0. That is why the `!ec` check is needed to treat a missing copy.bin as not
    // copying.
    return fs::file_size(data_dir(box, program).parent_path() / "copy.bin", ec) > 0 && !ec;
}

// The desktop program's handle on a sandbox's folders.
class SandboxApp : public kestrin::ui::AppHandle {
  public:
    // Data goes to root/data and configuration to root/config, and emitted events are dropped.
    explicit SandboxApp(fs::path root) : root_(std::move(root)) {}
    std::optional<fs::path> local_data_dir() const override { return root_ / "data"; }
    std::optional<fs::path> roaming_config_dir() const override { return root_ / "config"; }
    std::string default_dashboard_url() const override { return "http://127.0.0.1:9"; }
    void emit(std::string_view, std::string) override {}

  private:
    fs::path root_;
};

constexpr int kRunNows = 50;
constexpr int kStops = 20;

// One stop of the desktop agent with kRunNows paced Run Nows (30 MB at 1 MB/s each) under way:
// the time from the stop to its end, and the threads still running at its bound.
Measured stop_run_nows(std::uint64_t timeout_secs, const std::string& update_url) {
    kestrin::testing::Sandbox box;
    box.write_file("config/kestrin-agent/config.toml", "api_key = \"\"\n");
    auto app = std::make_shared<SandboxApp>(box.path(""));
    const fs::path data = *app->local_data_dir();
    fs::create_directories(data);
    // All kRunNows jobs copy the same 30 MB source, each to its own copy-i file.
    const fs::path src = kestrin::testing::write_random_file(box.path("big.jpg"), 30'000'000);
    {
        auto conn = kestrin::db::open_connection(data / "agent.db");
        if (!conn) return {false, 0, -1, conn.error(), ""};
        // Any failure to store or disable a job ends this round as not ok.
        for (int i = 0; i < kRunNows; ++i) {
            const std::string id = "slow-" + std::to_string(i);
            if (auto stored = kestrin::testing::store_paced_copy_job(conn->get(), id, src,
                                                                     box.path("copy-" + std::to_string(i)));
                !stored)
                return {false, 0, -1, stored.error(), ""};
            // Run only when asked: the cron scheduler leaves it alone.
            if (auto off = kestrin::db::execute(conn->get(), "UPDATE jobs SET enabled = 0 WHERE id = ?1", id);
                !off)
                return {false, 0, -1, off.error(), ""};
        }
    }
    // The update check is a no-op, and a start-up failure is only printed. The agent gets the same
    // shutdown time-out as the subprocess cases.
    auto state = std::make_shared<kestrin::ui::AppState>();
    kestrin::ui::DesktopAgentOptions options;
    options.fail = [](const std::string& text) {
        std::fprintf(stderr, "start-up failed: %s\n", text.c_str());
    };
    options.update_url = update_url;
    options.update_check = [](std::stop_token) {};
    options.shutdown_timeout_secs = timeout_secs;
    auto agent = std::make_unique<kestrin::ui::DesktopAgent>(state, *app, std::move(options));
    auto answered = std::make_shared<std::atomic<int>>(0);
    // Each Run Now is sent as {"id":"slow-i"}. The answer counter is shared-owned so the callbacks
    // can outlive this loop, and the handler's return value is discarded.
    for (int i = 0; i < kRunNows; ++i) {
        static_cast<void>(kestrin::ui::invoke_handler("run_job_now",
                                                      R"({"id":"slow-)" + std::to_string(i) + R"("})", state,
                                                      app, [answered](bool, std::string) { ++*answered; }));
    }
    const auto give_up = Clock::now() + 120s;
    // Measuring begins only after the queue reports all kRunNows jobs running, checked every 10 ms
    // for up to 120 s.
    while (state->queue.status_counts().running < static_cast<std::size_t>(kRunNows)) {
        if (Clock::now() > give_up) return {false, 0, -1, "the runs never got under way", ""};
        std::this_thread::sleep_for(10ms);
    }
    const auto sent = Clock::now();
    // Only the call to stop() is timed. Its outcome lists the names of threads still running at
    // the bound.
    const auto outcome = agent->stop();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    std::string left = "-";
    // The first name replaces "-" and later ones follow ", ", so {"a", "b"} gives "a, b". An empty
    // list keeps "-".
    for (const auto& name : outcome.still_running) left = (left == "-" ? "" : left + ", ") + name;
    // A thread still running is waited for as the state goes (its session joins every thread).
    agent.reset();
    return {true, ms, 0, "", left};
}

void measure_run_nows(std::uint64_t timeout, const std::string& update_url) {
    std::printf("\nThe desktop agent stopped with %d paced Run Nows in flight, %d times (time-out %llu s)\n",
                kRunNows, kStops, static_cast<unsigned long long>(timeout));
    std::vector<double> times;
    int with_threads_left = 0;
    // Failed rounds are printed and left out of the figures, so the counts below can be fewer than
    // kStops.
    for (int i = 0; i < kStops; ++i) {
        const Measured m = stop_run_nows(timeout, update_url);
        if (!m.ok) {
            std::printf("  stop %d failed: %s\n", i + 1, m.why.c_str());
            continue;
        }
        times.push_back(m.stop_ms);
        if (m.left != "-") {
            ++with_threads_left;
            std::printf("  stop %d: %.0f ms, threads left: %s\n", i + 1, m.stop_ms, m.left.c_str());
        }
        std::fflush(stdout);
    }
    if (times.empty()) return;
    // The median takes the upper middle for an even count: with 20 times it is index 10, the
    // eleventh smallest.
    std::sort(times.begin(), times.end());
    std::printf(
        "  end after the stop: min %.0f ms, median %.0f ms, max %.0f ms (bound %llu ms); "
        "%d of %zu with threads left at the bound\n",
        times.front(), times[times.size() / 2], times.back(),
        static_cast<unsigned long long>(timeout * 1000 + 1000), with_threads_left, times.size());
}

}  // namespace

int main(int argc, char** argv) {
    kestrin::log::set_stdout_enabled(false);  // the sandbox's own database lines
    // An argument that is not a number parses as 0.
    const std::uint64_t timeout = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3;
    // One full listener serves both SFTP cases and stays open for all of main.
    FullListener full;
    // Returns a per-program argument maker. Both console and desktop --headless get --headless,
    // the fake dashboard's URL and their data folder.
    const auto headless_args = [](const std::string& program) {
        return [program](kestrin::testing::Sandbox& box, FakeDashboard& dash) {
            return std::vector<std::string>{"--headless", "-d", dash.url(), "--data-dir",
                                            data_dir(box, program).string()};
        };
    };
    std::vector<Case> cases;
    // The loop builds three cases for each of the two headless programs, then adds the desktop
    // window copy, seven cases in all. `program` is captured by value because the loop variable
    // ends with each pass.
    for (const std::string program : {"console", "desktop --headless"}) {
        cases.push_back({"a paced local copy", program,
                         [program, headless_args](kestrin::testing::Sandbox& box, FakeDashboard& dash) {
                             store_job(data_dir(box, program), false, 0);
                             return headless_args(program)(box, dash);
                         },
                         [program](const std::string&, kestrin::testing::Sandbox& box) {
                             return copying(box, program);
                         }});
        cases.push_back(
            {"an SFTP server that never accepts", program,
             [program, headless_args, &full](kestrin::testing::Sandbox& box, FakeDashboard& dash) {
                 store_job(data_dir(box, program), true, full.port());
                 return headless_args(program)(box, dash);
             },
             [](const std::string& out, kestrin::testing::Sandbox&) {
                 return out.find("Headless agent running.") != std::string::npos;
             }});
        cases.push_back({"a registration that is never answered", program,
                         [program, headless_args](kestrin::testing::Sandbox& box, FakeDashboard& dash) {
                             // The registration is answered with a stalled body, and -k supplies
                             // the key so the program registers at start.
                             dash.script("POST", "/api/agents/register", {Reply::stalled_body()});
                             auto a = headless_args(program)(box, dash);
                             a.insert(a.end(), {"-k", "customer-key"});
                             return a;
                         },
                         [](const std::string& out, kestrin::testing::Sandbox&) {
                             return out.find("Registering with dashboard...") != std::string::npos;
                         }});
    }
    cases.push_back(
        {"a paced local copy", "desktop window",
         [](kestrin::testing::Sandbox& box, FakeDashboard&) {
             box.write_file("home/.config/kestrin-agent/config.toml", "api_key = \"\"\n");
             store_job(data_dir(box, "desktop window"), false, 0);
             return std::vector<std::string>{};
         },
         [](const std::string&, kestrin::testing::Sandbox& box) { return copying(box, "desktop window"); }});

    // A failed X server start only skips the desktop window case. The error is shown in its row.
    auto x = kestrin::testing::XvfbDisplay::start();
    std::printf("Stop time after SIGTERM in the middle of work (time-out %llu s, bound %llu s + 2 s)\n",
                static_cast<unsigned long long>(timeout), static_cast<unsigned long long>(timeout));
    std::printf("%-20s %-40s %10s %6s %-13s %s\n", "program", "work", "stop ms", "exit", "within bound",
                "threads left at the bound");
    int over = 0;
    for (const auto& c : cases) {
        if (c.program == "desktop window" && !x) {
            std::printf("%-20s %-40s %10s %6s %s\n", c.program.c_str(), c.name.c_str(), "-", "-",
                        ("no X server: " + x.error()).c_str());
            continue;
        }
        // `&*x` is reached only for the desktop window case, after the check above has passed.
        const Measured m = run_case(c, timeout, c.program == "desktop window" ? &*x : nullptr);
        // A failed case counts as over the bound as well. With the default of 3 s, a stop is
        // within bound up to 5000 ms.
        const bool within = m.ok && m.stop_ms <= static_cast<double>(timeout + 2) * 1000.0;
        over += within ? 0 : 1;
        std::printf("%-20s %-40s %10.0f %6d %-13s %s\n", c.program.c_str(), c.name.c_str(), m.stop_ms,
                    m.exit_code, m.ok ? (within ? "yes" : "NO") : ("failed: " + m.why).c_str(),
                    m.left.c_str());
        std::fflush(stdout);
    }
    std::printf(
        "20,000 queued file events: not measured here (the watcher's triggers come from the "
        "dashboard's poll, every 30 s).\n");
    {
        // This dashboard lives only for the Run Now measurement and gives the agent its update
        // URL.
        FakeDashboard dash;
        measure_run_nows(timeout, dash.url());
    }
    // Only the subprocess cases decide the exit status. measure_run_nows reports but returns
    // nothing.
    return over == 0 ? 0 : 1;
}
