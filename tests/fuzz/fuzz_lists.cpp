// The request lists that hooks split themselves: the rule-switching signal
// of delIpportMacRules and the add and delete lists of setScheduleRules. The
// first byte picks the list, the rest is its text; the listings that show
// the result must still answer well, and showtime look keys up in it.
#include "tests/fuzz/harness.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The exported schedule lookup after the list's changes: a rule key from
// the input's first bytes, outputs of exactly the sizes its callers give.
void lookUpSchedule(const std::string &text) {
    using Showtime = void (*)(char *, char *, const unsigned char *, int, int, int, const char *);
    static const auto showtime = reinterpret_cast<Showtime>(benchhost::moduleSymbol("showtime"));
    if (!showtime || text.size() < 8) return;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    static const char *const kKinds[] = {"ip", "mac", "", nullptr};
    const std::unique_ptr<unsigned char[]> key(new unsigned char[6]);
    for (size_t i = 0; i < 6; ++i) key[i] = byte(i);
    const std::unique_ptr<char[]> week(new char[20]()), time(new char[12]());
    showtime(week.get(), time.get(), key.get(), (byte(6) >> 2) % 4, byte(7) * 4, byte(7) * 4 + byte(6) / 16,
             kKinds[byte(6) % 4]);
}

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
    lookUpSchedule(text);
    fuzzhost::endInput();
    return 0;
}
