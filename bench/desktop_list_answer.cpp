// Memory of one list_transfers answer of 100,000 rows (KESTRIN_BENCH_LIST_ROWS), built in one run
// both ways: as the command built it before (every row read into a record, the records turned
// into a JSON tree, the tree written out as text) and as it builds it now (each row's text
// written straight into the answer as the row is read). For each, the rise of the process's peak
// resident set over its resident set before the build (the peak is reset in between through
// /proc/self/clear_refs), and the heap in use at the build's fullest point (mallinfo2), beside the
// answer's own length. The answers are compared byte for byte.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bench_util.hpp"
#include "desktop_lists.hpp"
#include "fixtures/sandbox.hpp"
#include "ui/records.hpp"
#include "ui/transfer_list_commands.hpp"

namespace kb = kestrin::bench;

namespace {

class BenchApp : public kestrin::ui::AppHandle {
  public:
    explicit BenchApp(std::filesystem::path data) : data_(std::move(data)) {}
    std::optional<std::filesystem::path> local_data_dir() const override { return data_; }
    std::optional<std::filesystem::path> roaming_config_dir() const override { return std::nullopt; }
    std::string default_dashboard_url() const override { return "http://127.0.0.1:9"; }
    void emit(std::string_view, std::string) override {}

  private:
    std::filesystem::path data_;
};

double mib(double bytes) {
    return bytes / (1024.0 * 1024.0);
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size());
    return 0;
}

double heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

// Frees what the allocator keeps and sets the peak resident set to the resident set now.
long settle() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmRSS:");
}

struct Cost {
    double peak_rise_mib = 0;
    double heap_mib = 0;
};

void print(const char* how, const Cost& cost) {
    std::printf("  %s: peak resident set +%.1f MiB, heap in use at its fullest %.1f MiB\n", how,
                cost.peak_rise_mib, cost.heap_mib);
}

}  // namespace

int main() {
    int rows = 100000;
    if (const char* s = std::getenv("KESTRIN_BENCH_LIST_ROWS")) rows = std::max(1, std::atoi(s));
    kestrin::testing::Sandbox sandbox;
    const auto data = sandbox.path("data");
    if (auto filled = kb::fill_lists(data / "agent.db", {rows, 0}); !filled) {
        std::fprintf(stderr, "filling agent.db: %s\n", filled.error().c_str());
        return 1;
    }
    kestrin::ui::AppState state;
    BenchApp app(data);

    Cost now_cost, before_cost;
    std::string now_text, before_text;
    {
        const long rss = settle();
        const double heap = heap_in_use();
        auto text = kestrin::ui::list_transfers_text(state, app);
        if (!text) return std::fprintf(stderr, "%s\n", text.error().c_str()), 1;
        now_cost.heap_mib = mib(heap_in_use() - heap);
        now_cost.peak_rise_mib = static_cast<double>(status_kib("VmHWM:") - rss) / 1024.0;
        now_text = std::move(*text);
    }
    {
        const long rss = settle();
        const double heap = heap_in_use();
        std::optional<nlohmann::ordered_json> tree;
        double fullest = 0;
        {
            auto records = kestrin::ui::list_transfers(state, app);
            if (!records) return std::fprintf(stderr, "%s\n", records.error().c_str()), 1;
            tree = kestrin::ui::to_json(*records);
            fullest = heap_in_use() - heap;
        }
        before_text = kestrin::ui::answer_text(*tree);
        fullest = std::max(fullest, heap_in_use() - heap);
        before_cost.heap_mib = mib(fullest);
        before_cost.peak_rise_mib = static_cast<double>(status_kib("VmHWM:") - rss) / 1024.0;
    }
    std::printf("one list_transfers answer of %d rows (%.1f MiB of JSON text), built on one thread:\n", rows,
                mib(static_cast<double>(now_text.size())));
    print("before: records, then a JSON tree, then its text", before_cost);
    print("now: each row written straight into the text", now_cost);
    std::printf("  the two answers are %s\n",
                now_text == before_text ? "the same, byte for byte" : "DIFFERENT");
    return now_text == before_text ? 0 : 1;
}
