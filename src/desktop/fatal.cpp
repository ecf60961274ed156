#include "desktop/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrin::desktop {

void fatal_error(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(nullptr);
    // Background threads are not joined: the process ends here.
    std::_Exit(kFatalExitCode);
}

}  // namespace kestrin::desktop
