// module_init registers every hook once, under its own name, in the order
// the host framework's registry is to hold them.
#include "tests/module_host.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using testhost::ModuleHost;

constexpr const char *kRegistryOrder[] = {
    "setFirewallType",      "getFirewallType",     "setIpPortFilterRules", "getIpPortFilterRules",
    "delIpPortFilterRules", "setMacFilterRules",   "getMacFilterRules",    "delMacFilterRules",
    "delIpportMacRules",    "setUrlFilterRules",   "getUrlFilterRules",    "delUrlFilterRules",
    "setParentalRules",     "getParentalRules",    "delParentalRules",     "setPortForwardRules",
    "getPortForwardRules",  "delPortForwardRules", "setVpnPassCfg",        "getVpnPassCfg",
    "setDMZCfg",            "getDMZCfg",           "setRemoteCfg",         "getRemoteCfg",
    "setScheduleRules",     "getScheduleRules",    "setIpQos",             "setIpQosRules",
    "delIpQosRules",        "getIpQosRules",       "setMacQos",            "delMacQosRules",
    "getMacQosRules",
};

class Registry : public ModuleHost {};

TEST_F(Registry, ModuleInitRegistersThe33HooksInRegistryOrder) {
    // Suites of this binary may register hooks of their own, named "test.*",
    // after the module's.
    std::vector<std::string> registered;
    for (int i = 0; i < ruvo_hook_count(); ++i) {
        const char *name = ruvo_hook_name(i);
        ASSERT_NE(name, nullptr) << i;
        if (std::strncmp(name, "test.", 5) != 0) registered.push_back(name);
    }
    const std::vector<std::string> expected(std::begin(kRegistryOrder), std::end(kRegistryOrder));
    ASSERT_EQ(expected.size(), 33u);
    EXPECT_EQ(registered, expected);
    for (const char *name : kRegistryOrder) EXPECT_NE(ruvo_hook_find(name), nullptr) << name;
}

}  // namespace
