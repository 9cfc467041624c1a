// The hook registry: names and handlers in registration order. Written
// against the C library only, so the host framework needs no C++ runtime.
#include "host/ruvo_host.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace {

struct Hook {
    char *name;  // owned, from strdup
    HookHandler handler;
};

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
Hook *gHooks = nullptr;
size_t gCount = 0, gRoom = 0;

class Held {
public:
    Held() { pthread_mutex_lock(&gLock); }
    ~Held() { pthread_mutex_unlock(&gLock); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

Hook *findLocked(const char *name) {
    for (size_t i = 0; i < gCount; ++i)
        if (std::strcmp(gHooks[i].name, name) == 0) return &gHooks[i];
    return nullptr;
}

}  // namespace

extern "C" {

int ruvo_hook_register(const char *name, HookHandler handler) {
    if (!name || !*name || !handler) return -1;
    Held hold;
    if (Hook *hook = findLocked(name)) {
        hook->handler = handler;  // a module loaded again takes its names over
        return 0;
    }
    if (gCount == gRoom) {
        const size_t room = gRoom ? 2 * gRoom : 64;
        auto *grown = static_cast<Hook *>(std::realloc(gHooks, room * sizeof *gHooks));
        if (!grown) return -1;
        gHooks = grown;
        gRoom = room;
    }
    char *copy = strdup(name);
    if (!copy) return -1;
    gHooks[gCount++] = Hook{copy, handler};
    return 0;
}

HookHandler ruvo_hook_find(const char *name) {
    if (!name) return nullptr;
    Held hold;
    const Hook *hook = findLocked(name);
    return hook ? hook->handler : nullptr;
}

int ruvo_hook_count(void) {
    Held hold;
    return static_cast<int>(gCount);
}

const char *ruvo_hook_name(int index) {
    Held hold;
    if (index < 0 || static_cast<size_t>(index) >= gCount) return nullptr;
    return gHooks[index].name;
}

void ruvo_hook_clear(void) {
    Held hold;
    for (size_t i = 0; i < gCount; ++i) std::free(gHooks[i].name);
    gCount = 0;
}

}  // extern "C"
