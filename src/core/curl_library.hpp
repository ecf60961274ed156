#pragma once
// libcurl's global set-up, owned here for every part of the agent that uses libcurl (the
// dashboard's HTTP transport and the FTP handler).
#include <optional>
#include <string>

namespace kestrin::core {

// curl_global_init, once per process; later calls return the first call's result. Each program
// calls it once at start-up, before it starts threads (headless/program_setup.cpp); the parts
// that use libcurl do not call it again. Empty on success, else the library's error text.
std::optional<std::string> init_curl_library();

}  // namespace kestrin::core
