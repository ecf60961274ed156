// Work handed to the main loop: run there once, in order, and whatever it holds let go whether it
// ran or its source went without running it.
#include "desktop/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kestrin::desktop::post_to_main;

// Runs the default main context until nothing is pending.
void run_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(PostToMain, RunsEachWorkOnceInOrderAndLetsGoOfWhatItHeldEitherWay) {
    struct Case {
        const char* name;
        bool removed_before_the_loop_runs;
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {"run by the loop", false, {"first", "second", "thrown"}},
        {"source gone unrun", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ran;
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = held;
        std::vector<guint> sources;
        sources.push_back(post_to_main("Test", [&ran, held] { ran.push_back("first"); }));
        sources.push_back(post_to_main("Test", [&ran, held] { ran.push_back("second"); }));
        // A work that throws is logged and ends there; the loop goes on.
        sources.push_back(post_to_main("Test", [&ran, held]() -> void {
            ran.push_back("thrown");
            throw std::runtime_error("out of the work");
        }));
        held.reset();
        EXPECT_FALSE(watch.expired()) << "the pending work holds what it was given";
        if (c.removed_before_the_loop_runs)
            for (const guint id : sources) g_source_remove(id);
        run_pending();
        EXPECT_EQ(ran, c.ran);
        EXPECT_TRUE(watch.expired()) << "the work was not let go";
        run_pending();
        EXPECT_EQ(ran, c.ran) << "a work ran twice";
    }
}

}  // namespace
