#pragma once
// The executor tests' fixture: jobs over sandbox files, a queue, a recording back-off
// sleeper, options that script the handler's failures, and the executor's log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/queue.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/recording_sleeper.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"
#include "jobs/job.hpp"
#include "platform/uuid.hpp"

namespace kestrin::jobs::testing {

class ExecutorTest : public kestrin::testing::SandboxTest {
  protected:
    Job job_with_file(std::uint64_t size = 50000) {
        kestrin::testing::write_random_file(sandbox.path("src.bin"), size);
        return local_job(sandbox.path("src.bin").string(), sandbox.path("dst.bin").string());
    }
    ExecutorOptions options_with(const std::shared_ptr<Script>& script) {
        ExecutorOptions o;
        o.sleep = sleeper.fn();
        o.wrap_handler = wrap_with(script);
        return o;
    }
    ExecutorOptions sleep_only() {
        ExecutorOptions o;
        o.sleep = sleeper.fn();
        return o;
    }
    std::vector<std::string> lines(const std::string& level) const {
        return logs.messages(kExecutorTarget, level);
    }

    core::TransferQueue queue;
    RecordingSleeper sleeper;
    kestrin::testing::LogCapture logs{kExecutorTarget};
};

// The names the executor's tests use, taken in by each with `using namespace testing::executor_names;`.
namespace executor_names {
namespace fs = std::filesystem;
using core::TransferQueue;
using core::TransferStatus;
using kestrin::testing::read_file;
using kestrin::testing::sha256_file;
using kestrin::testing::write_random_file;
using platform::Uuid;
using testing::ExecutorTest;
using testing::local_job;
using testing::Script;
using testing::Step;
using namespace std::chrono_literals;
}  // namespace executor_names

}  // namespace kestrin::jobs::testing
