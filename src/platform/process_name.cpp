/*
 * Reads a process's short name from the first line of its /proc comm entry.
 */
#include "platform/process_name.hpp"

#include <fstream>
#include <string>

namespace kestrin::platform {

std::optional<std::string> process_name(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // An empty first line counts as unreadable.
    if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
    return name;
}

}  // namespace kestrin::platform
