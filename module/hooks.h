// The module's hooks, in registry order: module_init registers them in this
// order, and nothing else decides it.
#pragma once

#include "module/export.h"

// Names each hook once, so that code needing them all can expand the list with its own macro as X.
// Here it becomes one exported prototype per hook, all with the same three-pointer signature.
// Order matters to registration, so a new entry's place is part of its meaning.
#define FIREWALL_HOOKS(X)   \
    X(setFirewallType)      \
    X(getFirewallType)      \
    X(setIpPortFilterRules) \
    X(getIpPortFilterRules) \
    X(delIpPortFilterRules) \
    X(setMacFilterRules)    \
    X(getMacFilterRules)    \
    X(delMacFilterRules)    \
    X(delIpportMacRules)    \
    X(setUrlFilterRules)    \
    X(getUrlFilterRules)    \
    X(delUrlFilterRules)    \
    X(setParentalRules)     \
    X(getParentalRules)     \
    X(delParentalRules)     \
    X(setPortForwardRules)  \
    X(getPortForwardRules)  \
    X(delPortForwardRules)  \
    X(setVpnPassCfg)        \
    X(getVpnPassCfg)        \
    X(setDMZCfg)            \
    X(getDMZCfg)            \
    X(setRemoteCfg)         \
    X(getRemoteCfg)         \
    X(setScheduleRules)     \
    X(getScheduleRules)     \
    X(setIpQos)             \
    X(setIpQosRules)        \
    X(delIpQosRules)        \
    X(getIpQosRules)        \
    X(setMacQos)            \
    X(delMacQosRules)       \
    X(getMacQosRules)

// The semicolon belongs in this macro because the list puts nothing between entries: X(setDMZCfg)
// becomes a complete declaration.
#define FIREWALL_DECLARE_HOOK(name) MODULE_EXPORT int name(void *conn, void *request, void *replyTo);
FIREWALL_HOOKS(FIREWALL_DECLARE_HOOK)
#undef FIREWALL_DECLARE_HOOK

MODULE_EXPORT int module_init(void);
