#include "module/hooks.h"
#include "platform/ruvo.h"

namespace {

struct HookRow {
    const char *name;
    HookHandler handler;
};

#define FIREWALL_HOOK_ROW(name) {#name, name},
constexpr HookRow kRegistry[] = {FIREWALL_HOOKS(FIREWALL_HOOK_ROW)};
#undef FIREWALL_HOOK_ROW

static_assert(sizeof kRegistry / sizeof kRegistry[0] == 33);

}  // namespace

// Registers every hook, in registry order. Registration results are the
// host's business; the module has nothing to undo.
MODULE_EXPORT int module_init(void) {
    for (const HookRow &row : kRegistry) ruvo_hook_register(row.name, row.handler);
    return 0;
}
