// kestrin_agent: the desktop program. With --headless or --daemon it runs the headless agent.
#include "desktop/desktop_main.hpp"

int main(int argc, char** argv) {
    return kestrin::desktop::desktop_main(argc, argv);
}
