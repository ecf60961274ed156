#pragma once
// libcurl's global set-up, owned here for every part of the agent that uses libcurl (the
// dashboard's HTTP transport and the FTP handler).
#include <optional>
#include <string>

namespace kestrin::core {

// curl_global_init, once per process; later calls return the first call's result. Programs
// call it before they start threads; every entry point into libcurl calls it too, so a forgotten
// call costs only the thread-safety guarantee. Empty on success, else the library's error text.
std::optional<std::string> init_curl_library();

}  // namespace kestrin::core
