/*
 * Finds a program module beside the running executable or in its install library folder, loads it,
 * and calls its exported entry as the program's main, returning that entry's result. The first
 * candidate that exists decides, even when loading it then fails. hold_stop_signals stands apart:
 * it only blocks the stop signals in the calling thread.
 */
#include "platform/program_module.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kestrin::platform {
namespace {

// The folder of the running program itself, as the system knows it (not argv[0], which the
// caller chooses).
std::expected<std::filesystem::path, std::string> program_folder() {
    std::error_code error;
    // The error_code overload reports a failure here instead of throwing.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("the program's own path cannot be read: " + error.message());
    return self.parent_path();
}

}  // namespace

std::expected<void, std::string> hold_stop_signals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // pthread_sigmask returns its error number rather than setting errno, hence strerror(rc).
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return std::unexpected(std::string("pthread_sigmask: ") + std::strerror(rc));
    return {};
}

std::expected<int, std::string> run_program_module(std::string_view file_name, std::string_view entry,
                                                   int argc, char** argv, const ProgramStart& start) {
    const auto folder = program_folder();
    if (!folder) return std::unexpected(folder.error());
    // Beside the program first, then the install layout: /opt/k/bin/agent looks in /opt/k/bin,
    // then /opt/k/bin/../lib/kestrin-agent.
    const std::array candidates{*folder / file_name, *folder / ".." / "lib" / "kestrin-agent" / file_name};
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (!std::filesystem::exists(candidate, error)) continue;
        // RTLD_NOW resolves every symbol now, so an unresolved one fails here with dlerror's text;
        // RTLD_LOCAL keeps the module's symbols from serving modules loaded later.
        void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* why = ::dlerror();
            return std::unexpected("cannot load " + candidate.string() + ": " +
                                   (why ? why : "unknown error"));
        }
        // The module stays loaded to the end of the process: its threads and handlers live in it.
        void* symbol = ::dlsym(module, std::string(entry).c_str());
        if (!symbol) return std::unexpected(candidate.string() + " has no entry point " + std::string(entry));
        const auto run = reinterpret_cast<ProgramEntry>(symbol);
        return run(argc, argv, start);
    }
    // Reached only when neither candidate exists or can be checked.
    return std::unexpected("the program's module " + std::string(file_name) + " is neither in " +
                           folder->string() + " nor in " +
                           (*folder / ".." / "lib" / "kestrin-agent").string());
}

}  // namespace kestrin::platform
