/*
 * Runs a piece of work on a new thread with a chosen stack size and waits for it, so the caller
 * sees a plain blocking call.
 */
#include "platform/sized_stack.hpp"

#include <pthread.h>

#include "platform/os_error.hpp"

namespace kestrin::platform {
namespace {

void* run_work(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

std::expected<void, std::string> run_with_stack(std::size_t stack_bytes, std::string_view name,
                                                const std::function<void()>& work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    // Passing work's address is enough: the join below keeps the caller, and so work, alive until
    // the thread ends.
    const int rc = pthread_create(&thread, &attr, run_work, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(errno_text(rc));
    // The kernel keeps 15 characters of a thread's name.
    pthread_setname_np(thread, std::string(name.substr(0, 15)).c_str());
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace kestrin::platform
