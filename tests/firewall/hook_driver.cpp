// Runs one hook of firewall.so against the store named by $APMIB_STORE, the
// way the daemon does: one request, committed or rolled back, with this
// build's sysconf first on PATH, and waits for any deferred reload.
//   firewall_hook_driver <hook> [field=value ...]
// Exit status: the hook's result (0 when it answered), 3 when the hook is
// not registered, 4 when the module or the store cannot be opened.
#include "host/ruvo_host.h"
#include "store/apmib_store.h"

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: firewall_hook_driver <hook> [field=value ...]\n");
        return 2;
    }
    const char *path = std::getenv("PATH");
    const std::string withSysconf = std::string(SYSCONF_DIR) + ":" + (path ? path : "/usr/bin:/bin");
    setenv("PATH", withSysconf.c_str(), 1);
    void *module = dlopen(FIREWALL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 4;
    }
    auto init = reinterpret_cast<int (*)()>(dlsym(module, "module_init"));
    if (!init || init() != 0) return 4;
    HookHandler hook = ruvo_hook_find(argv[1]);
    if (!hook) {
        std::fprintf(stderr, "hook %s is not registered\n", argv[1]);
        return 3;
    }
    const char *store = std::getenv("APMIB_STORE");
    if (!store || !apmib_open(store, 0)) {
        std::fprintf(stderr, "cannot open the store: %s\n", apmib_last_error());
        return 4;
    }
    RuvoRequest *request = ruvo_request_new();
    for (int i = 2; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (!eq) continue;
        ruvo_request_set(request, std::string(argv[i], static_cast<size_t>(eq - argv[i])).c_str(), eq + 1);
    }
    RuvoReply *reply = ruvo_reply_new();
    apmib_request_begin();
    const int result = hook(nullptr, request, reply);
    apmib_request_end();
    if (ruvo_reply_kind(reply) == RUVO_REPLY_GET) std::printf("%s\n", ruvo_reply_text(reply));
    if (ruvo_reply_kind(reply) == RUVO_REPLY_SET)
        std::printf("%s %s\n", ruvo_reply_first(reply), ruvo_reply_second(reply));
    ruvo_reply_free(reply);
    ruvo_request_free(request);
    apmib_close();
    while (wait(nullptr) > 0) {
    }
    return result;
}
