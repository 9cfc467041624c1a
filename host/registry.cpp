#include "host/ruvo_host.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Hook {
    std::string name;
    HookHandler handler;
};

std::mutex gLock;
std::vector<Hook> gHooks;

}  // namespace

extern "C" {

int ruvo_hook_register(const char *name, HookHandler handler) {
    if (!name || !*name || !handler) return -1;
    std::lock_guard<std::mutex> hold(gLock);
    for (Hook &hook : gHooks)
        if (hook.name == name) {
            hook.handler = handler;  // a module loaded again takes its names over
            return 0;
        }
    gHooks.push_back({name, handler});
    return 0;
}

HookHandler ruvo_hook_find(const char *name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> hold(gLock);
    for (const Hook &hook : gHooks)
        if (hook.name == name) return hook.handler;
    return nullptr;
}

int ruvo_hook_count(void) {
    std::lock_guard<std::mutex> hold(gLock);
    return static_cast<int>(gHooks.size());
}

const char *ruvo_hook_name(int index) {
    std::lock_guard<std::mutex> hold(gLock);
    if (index < 0 || static_cast<size_t>(index) >= gHooks.size()) return nullptr;
    return gHooks[static_cast<size_t>(index)].name.c_str();
}

void ruvo_hook_clear(void) {
    std::lock_guard<std::mutex> hold(gLock);
    gHooks.clear();
}

}  // extern "C"
