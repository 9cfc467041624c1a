// Loads firewall.so as the host does, registers its hooks and answers
// getFirewallType from the store named by $APMIB_STORE.
#include "host/ruvo_host.h"
#include "store/apmib_store.h"

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : FIREWALL_MODULE_PATH;
    // RTLD_NOW binds all function symbols at once, so one that the host does not provide fails
    // here with a message and not later, in the middle of a call.
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    auto init = reinterpret_cast<int (*)()>(dlsym(module, "module_init"));
    // The lookup gives null when the module has no such function, so that is tested before the
    // call. The hooks can be counted and found only after it.
    if (!init || init() != 0) return 1;
    std::printf("%d hooks registered\n", ruvo_hook_count());
    HookHandler hook = ruvo_hook_find("getFirewallType");
    RuvoRequest *request = ruvo_request_new();
    RuvoReply *reply = ruvo_reply_new();
    apmib_request_begin();
    // A hook that was not registered counts as -1 and so ends in exit status 1.
    const int result = hook ? hook(nullptr, request, reply) : -1;
    apmib_request_end();
    std::printf("getFirewallType -> %d\n%s\n", result, ruvo_reply_text(reply));
    ruvo_reply_free(reply);
    ruvo_request_free(request);
    return result == 0 ? 0 : 1;
}
