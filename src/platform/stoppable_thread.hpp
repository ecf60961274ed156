#pragma once
// The one way the agent runs work in the background: a std::jthread whose body receives a stop
// token. Every wait of a body is interruptible by that token, so a stop reaches the work at
// once; the thread is joined, never detached, so that nothing outlives its owner and the
// program ends by returning from main. A stop is bounded: a body still running at the stop's
// deadline is left running, named, and the program then ends without waiting for it (the one
// place besides a fatal error that ends the process without a join).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::platform {

class StoppableThread {
  public:
    // How long a body is given to notice its stop before its end counts as late.
    static constexpr std::chrono::milliseconds kReleaseGrace{500};

    StoppableThread() = default;
    // Starts `body` at once; an exception leaving it is the body's fault (std::terminate).
    explicit StoppableThread(std::function<void(std::stop_token)> body);
    // The same, with the name that a stop that overruns gives it.
    StoppableThread(std::string name, std::function<void(std::stop_token)> body);
    // join().
    ~StoppableThread();
    StoppableThread(StoppableThread&&) noexcept = default;
    // Joins the thread held before.
    StoppableThread& operator=(StoppableThread&& other) noexcept;
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;

    // Asks the body to stop at its next wait; returns at once.
    void request_stop();
    [[nodiscard]] bool joinable() const { return thread_.joinable(); }
    [[nodiscard]] const std::string& name() const { return name_; }
    // The token the body receives (a stopped token without a thread).
    [[nodiscard]] std::stop_token stop_token() const;
    // True once the body has returned (waiting at most `timeout`); true without a thread.
    [[nodiscard]] bool wait_finished(std::chrono::milliseconds timeout) const;
    // Asks for the stop and waits for the body until `deadline`: true when it ended by then (it
    // is joined and nothing is held afterwards), false when it still runs (it stays held, asked
    // to stop; a later release or join waits for it again). Never waits past `deadline`.
    bool release(std::chrono::steady_clock::time_point deadline);
    // Asks for the stop and joins, however long the body takes.
    void join();

  private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable cv;
        bool finished = false;
    };
    std::string name_;
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

// A group of named parts that run on threads of their own (a thread, a task, a scheduler: any
// type with request_stop() and release(deadline) as StoppableThread has them, or a pointer that
// owns one), stopped together
// within one deadline. Parts are stopped in the reverse order of their adding.
class ThreadGroup {
  public:
    ThreadGroup() = default;
    // join().
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Holds `part` under `name` and returns it.
    template <class Part>
    Part& add(std::string name, Part part) {
        auto held = std::make_unique<Held<Part>>(std::move(name), std::move(part));
        Part& ref = held->part;
        std::lock_guard lock(mutex_);
        parts_.push_back(std::move(held));
        return ref;
    }
    // Asks `part` to stop, as the group does: a part held through a pointer (one that cannot
    // move) is reached through it.
    template <class Part>
    static void ask_to_stop(Part& part) {
        if constexpr (requires { part->request_stop(); }) {
            part->request_stop();
        } else {
            part.request_stop();
        }
    }
    // Starts `body` on a thread named `name`.
    StoppableThread& start(std::string name, std::function<void(std::stop_token)> body);

    // Asks every part to stop; returns at once.
    void request_stop();
    // Asks every part to stop and waits for them until `deadline`, no longer. The parts that
    // ended are let go; the names of those still running are returned, in the order of their
    // adding, and they stay held.
    std::vector<std::string> release(std::chrono::steady_clock::time_point deadline);
    // The names of the parts held that have not ended (a release under way included).
    [[nodiscard]] std::vector<std::string> names() const;
    // Asks every part to stop and waits for each, however long it takes.
    void join();

  private:
    struct Part {
        explicit Part(std::string n) : name(std::move(n)) {}
        virtual ~Part() = default;
        virtual void request_stop() = 0;
        virtual bool release(std::chrono::steady_clock::time_point deadline) = 0;
        std::string name;
        std::atomic<bool> ended{false};  // released in time: about to be let go
    };
    template <class T>
    struct Held final : Part {
        Held(std::string n, T p) : Part(std::move(n)), part(std::move(p)) {}
        void request_stop() override { ask_to_stop(part); }
        bool release(std::chrono::steady_clock::time_point deadline) override {
            if constexpr (requires { part->release(deadline); }) {
                return part->release(deadline);
            } else {
                return part.release(deadline);
            }
        }
        T part;
    };
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Part>> parts_;
};

// Ends the process with `code` at once, once the log lines and standard streams are flushed:
// for a stop whose deadline passed with threads still running, which cannot be joined and must
// not see the objects they use go away. No destructor and no exit handler runs.
[[noreturn]] void end_process_with_threads_running(int code);

}  // namespace kestrin::platform
