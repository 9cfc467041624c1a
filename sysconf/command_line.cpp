// sysconf: re-applies what the committed configuration says. The module
// runs "sysconf firewall" after every change the firewall depends on.
#include "sysconf/command_line.h"

#include "sysconf/firewall_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace sysconfig {
namespace {

struct Command {
    const char *name;
    int (*run)(bool full);
};

constexpr Command kCommands[] = {
    {"firewall", runFirewall},
};

int usage() {
    std::fprintf(stderr, "usage: sysconf firewall [--full]\n");
    return 2;
}

}  // namespace

int commandLine(int argc, char **argv) {
    // What sysconf writes (rulesets, lists, logs, pid files of the resolvers
    // it starts) is its own alone, whoever starts it and with whatever umask.
    ::umask(077);
    const bool full = argc == 3 && std::strcmp(argv[2], "--full") == 0;
    if (argc != 2 && !full) return usage();
    for (const Command &command : kCommands)
        if (std::strcmp(argv[1], command.name) == 0) return command.run(full);
    return usage();
}

}  // namespace sysconfig
