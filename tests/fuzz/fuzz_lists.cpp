// The request lists that hooks split themselves: the rule-switching signal
// of delIpportMacRules and the add and delete lists of setScheduleRules. The
// first byte picks the list, the rest is its text; the listings that show
// the result must still answer well.
#include "tests/fuzz/harness.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct ListField {
    const char *hook;
    const char *action;  // actionType, or nullptr
    const char *field;
};

constexpr ListField kLists[] = {
    {"delIpportMacRules", nullptr, "rulesModifySignal"},
    {"setScheduleRules", "add", "scheduleRulesList"},
    {"setScheduleRules", "del", "scheduleDelRulesList"},
};

const char *const kListings[] = {"getScheduleRules", "getIpPortFilterRules", "getMacFilterRules"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzhost::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const ListField &list = kLists[data[0] % (sizeof kLists / sizeof kLists[0])];
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    benchhost::Fields fields{{list.field, text}};
    if (list.action) fields.emplace_back("actionType", list.action);
    fuzzhost::call(list.hook, fields);
    for (const char *listing : kListings) fuzzhost::call(listing, {});
    fuzzhost::endInput();
    return 0;
}
