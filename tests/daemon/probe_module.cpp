// A stand-in module for the daemon's tests: hooks that show what the daemon
// does around a hook call (rollback of what was left uncommitted, one hook
// at a time, children left behind, system()'s own status).
#include "platform/apmib.h"
#include "platform/ruvo.h"
#include "platform/store_ids.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int readValue() {
    int value = 0;
    apmib_get(store::kFirewallType, &value);
    return value;
}

void writeValue(void *request) {
    int value = std::atoi(websGetVar(request, "value", "0"));
    apmib_set(store::kFirewallType, &value);
}

int answerNumber(void *conn, void *replyTo, long number) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld", number);
    return websGetCfgResponse(conn, replyTo, text);
}

int probeGet(void *conn, void *, void *replyTo) { return answerNumber(conn, replyTo, readValue()); }

int probeSet(void *conn, void *request, void *replyTo) {
    writeValue(request);
    apmib_update_web(4);
    return websSetCfgResponse(conn, replyTo, "0", "reserv");
}

// Writes, answers, never commits.
int probeWriteUncommitted(void *conn, void *request, void *replyTo) {
    writeValue(request);
    return websSetCfgResponse(conn, replyTo, "0", "reserv");
}

// Writes, returns without answering, never commits.
int probeWriteNoAnswer(void *, void *request, void *) {
    writeValue(request);
    return 5;
}

// Read, pause, write back one more: two such calls at once would lose one.
int probeIncrement(void *conn, void *, void *replyTo) {
    const int value = readValue() + 1;
    usleep(2000);
    int stored = value;
    apmib_set(store::kFirewallType, &stored);
    apmib_update_web(4);
    return answerNumber(conn, replyTo, value);
}

// Like a deferred reload: the child sleeps, runs sysconf, exits; nobody in
// the module waits for it.
int probeDefer(void *conn, void *, void *replyTo) {
    websSetCfgResponse(conn, replyTo, "0", "reserv");
    if (fork() == 0) {
        usleep(200000);
        if (system("sysconf firewall") < 0) {
        }
        exit(1);
    }
    return 0;
}

// Answers with the status that system() saw for a command exiting with 3.
int probeSystem(void *conn, void *, void *replyTo) { return answerNumber(conn, replyTo, system("exit 3")); }

// Answers with the LAN address and netmask the host gives.
int probeLan(void *conn, void *, void *replyTo) {
    char ip[32] = "", mask[32] = "", text[80];
    getLanIp(ip);
    getLanNetmask(mask);
    std::snprintf(text, sizeof text, "%s/%s", ip, mask);
    return websGetCfgResponse(conn, replyTo, text);
}

// Runs sysconf as the module does; what it sees is for the sysconf of the test.
int probeReload(void *conn, void *, void *replyTo) {
    if (system("sysconf firewall") < 0) {
    }
    return websSetCfgResponse(conn, replyTo, "0", "reserv");
}

struct HookRow {
    const char *name;
    HookHandler handler;
};

constexpr HookRow kHooks[] = {
    {"probeGet", probeGet},
    {"probeSet", probeSet},
    {"probeWriteUncommitted", probeWriteUncommitted},
    {"probeWriteNoAnswer", probeWriteNoAnswer},
    {"probeIncrement", probeIncrement},
    {"probeDefer", probeDefer},
    {"probeSystem", probeSystem},
    {"probeLan", probeLan},
    {"probeReload", probeReload},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int module_init(void) {
    for (const HookRow &row : kHooks) ruvo_hook_register(row.name, row.handler);
    return 0;
}
