// sysconf: re-applies what the committed configuration says. The module
// runs "sysconf firewall" after every change the firewall depends on.
#include "sysconf/command_line.h"

#include "config/router_settings.h"
#include "sysconf/firewall_command.h"
#include "sysconf/privileged_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sysconfig {
namespace {

struct Command {
    const char *name;
    int (*run)(bool full);
};

// The counters of the ruleset in force, as nft lists them (the daemon reads
// them): nft itself, in this process's place, with the kernel's
// schedules in UTC.
int listCounters(bool) {
    config::Settings settings;
    std::string why;
    if (!config::loadSettings(settings, why)) {
        std::fprintf(stderr, "sysconf: %s\n", why.c_str());
        return 2;
    }
    ::setenv("TZ", "UTC", 1);
    const char *args[] = {settings.nft.c_str(), "-j", "list", "table", "inet", "webcfg", nullptr};
    ::execv(args[0], const_cast<char *const *>(args));
    std::fprintf(stderr, "sysconf: cannot run %s\n", args[0]);
    return 127;
}

constexpr Command kCommands[] = {
    {"firewall", runFirewall},
    {"counters", listCounters},
};

int usage() {
    std::fprintf(stderr, "usage: sysconf firewall [--full] | sysconf counters\n");
    return 2;
}

}  // namespace

int commandLine(int argc, char **argv) {
    // What sysconf writes (rulesets, lists, logs, pid files of the resolvers
    // it starts) is its own alone, whoever starts it and with whatever umask.
    ::umask(077);
    // Started by a daemon that gave up its capabilities: its helper runs it.
    const char *broker = std::getenv(kBrokerVariable);
    if (broker && *broker) {
        std::string words;
        for (int i = 1; i < argc; ++i) words.append(i > 1 ? "\n" : "").append(argv[i]);
        for (const char *command : kBrokeredCommands)
            if (words == command) return forwardToBroker(broker, argc, argv);
        return usage();
    }
    const bool full = argc == 3 && std::strcmp(argv[2], "--full") == 0;
    if (argc != 2 && !full) return usage();
    for (const Command &command : kCommands)
        if (std::strcmp(argv[1], command.name) == 0) return command.run(full);
    return usage();
}

}  // namespace sysconfig
