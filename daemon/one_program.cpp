// On the device webcfgd, sysconf and webcfg are one program: sysconf and
// webcfg are links to webcfgd, and the name it is started under says which
// one runs. The two
// share the configuration model, the C++ library's code and the tables of
// the dynamic linker, which as two programs each carried in full.
#include "daemon/daemon_main.h"
#include "cli/command_line.h"
#include "sysconf/command_line.h"

#include <cstring>

int main(int argc, char **argv) {
    const char *name = argc > 0 && argv[0] ? argv[0] : "";
    if (const char *slash = std::strrchr(name, '/')) name = slash + 1;
    if (std::strcmp(name, "sysconf") == 0) return sysconfig::commandLine(argc, argv);
    if (std::strcmp(name, "webcfg") == 0) return webcfg::commandLine(argc, argv);
    return webcfgd::daemonMain(argc, argv);
}
