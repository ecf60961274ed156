// What the start-up look at agent.db costs: the opening both programs do at their start, of a
// file holding 1,000,000 transfers with no journal beside it, with the check (a foreign or
// damaged file is refused) beside the plain opening that migrates (as before the check), taken
// in turns in one run. Target: the checked opening within 50 ms of the plain one.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "db/connection.hpp"
#include "db/startup_check.hpp"
#include "db/statement.hpp"
#include "platform/log.hpp"

namespace fs = std::filesystem;
namespace bench = kestrin::bench;

namespace {

constexpr int kTransfers = 1'000'000;
constexpr int kRounds = 15;

void fill(const fs::path& db) {
    auto conn = kestrin::db::open_connection(db);
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().c_str());
        std::exit(1);
    }
    auto begun = kestrin::db::execute(conn->get(), "BEGIN");
    auto insert = kestrin::db::Statement::prepare(
        conn->get(),
        "INSERT INTO transfers (id, source, destination, protocol, status, bytes_total, bytes_transferred, "
        "created_at) VALUES (?1, ?2, ?3, 'local', 'completed', 1000, 1000, ?4)");
    if (!begun || !insert) std::exit(1);
    for (int i = 0; i < kTransfers; ++i) {
        const std::string n = std::to_string(i);
        if (!insert->bind("00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n,
                          "/in/file-" + n + ".csv", "/out/file-" + n + ".csv", "2026-01-01T00:00:00Z") ||
            !insert->run()) {
            std::fprintf(stderr, "insert failed\n");
            std::exit(1);
        }
        sqlite3_reset(insert->get());
    }
    if (!kestrin::db::execute(conn->get(), "COMMIT")) std::exit(1);
}

}  // namespace

int main() {
    kestrin::log::set_stdout_enabled(false);
    const fs::path root =
        fs::temp_directory_path() / ("kestrin-bench-db-startup-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const fs::path db = root / "agent.db";
    fill(db);
    std::vector<double> plain, checked;
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = bench::Clock::now();
        auto a = kestrin::db::open_connection(db);
        plain.push_back(bench::ms_since(t0));
        a = {};
        t0 = bench::Clock::now();
        auto b = kestrin::db::open_checked_connection(db);
        checked.push_back(bench::ms_since(t0));
        if (!b) {
            std::fprintf(stderr, "%s\n", b.error().c_str());
            return 1;
        }
    }
    std::printf(
        "start-up opening of agent.db with %d transfers, no journal: plain %.2f ms; checked %.2f ms; "
        "difference %.2f ms (target <= 50 ms) (medians of %d)\n",
        kTransfers, bench::median(plain), bench::median(checked),
        bench::median(checked) - bench::median(plain), kRounds);
    fs::remove_all(root);
    return 0;
}
