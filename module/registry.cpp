#include "module/hooks.h"
#include "platform/ruvo.h"

// Hooks of subsystems still being built are referenced weakly, so the module
// registers exactly the hooks it contains.
#define FIREWALL_WEAK_HOOK(name) extern "C" int name(void *, void *, void *) __attribute__((weak));
FIREWALL_HOOKS(FIREWALL_WEAK_HOOK)
#undef FIREWALL_WEAK_HOOK

namespace {

struct HookRow {
    const char *name;
    HookHandler handler;
};

#define FIREWALL_HOOK_ROW(name) {#name, name},
const HookRow kRegistry[] = {FIREWALL_HOOKS(FIREWALL_HOOK_ROW)};
#undef FIREWALL_HOOK_ROW

}  // namespace

MODULE_EXPORT int module_init(void) {
    for (const HookRow &row : kRegistry)
        if (row.handler) ruvo_hook_register(row.name, row.handler);
    return 0;
}
