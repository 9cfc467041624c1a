// Schedule clean-up of deleted filter rules: which schedule goes, what the
// walk answers, and where it stops.
//
// This file also interposes the store's apmib_get and apmib_set for the whole
// test binary (the module's calls resolve to the executable's definitions
// first), so tests can make a given read fail and see the order of the
// store calls. Unarmed, both pass straight through.
#include "rules/ip_port_filter.h"
#include "rules/mac_filter.h"
#include "schedule/schedule_entry.h"
#include "tests/module_host.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <array>
#include <string>
#include <vector>

namespace store_faults {
namespace {

struct Fault {
    int id = 0;         // 0: none armed
    int firstByte = -1; // for entry reads the index; -1: every read of id
    bool fake = false;  // answer value instead of failing
    int value = 0;
};
Fault gFault;
std::string gCalls;
bool gLogging = false;

using StoreCall = int (*)(int, void *);
StoreCall next(const char *name) { return reinterpret_cast<StoreCall>(dlsym(RTLD_NEXT, name)); }

bool hits(int id, const void *buf) {
    return gFault.id != 0 && gFault.id == id && buf &&
           (gFault.firstByte < 0 || *static_cast<const unsigned char *>(buf) == gFault.firstByte);
}

void note(const char *what, int id, const void *buf) {
    if (!gLogging || !buf) return;
    gCalls += std::string(what) + " " + std::to_string(id) + ":" +
              std::to_string(*static_cast<const unsigned char *>(buf)) + " ";
}

}  // namespace

void failRead(int id, int firstByte) { gFault = {id, firstByte, false, 0}; }
void fakeRead(int id, int value) { gFault = {id, -1, true, value}; }
// From now on, every entry read and every table change is noted as
// "get <id>:<first byte>" or "set <id>:<first byte>".
void startLog() {
    gCalls.clear();
    gLogging = true;
}
std::string calls() { return gCalls; }
void reset() {
    gFault = {};
    gCalls.clear();
    gLogging = false;
}

}  // namespace store_faults

extern "C" int apmib_get(int id, void *buf) {
    static const store_faults::StoreCall real = store_faults::next("apmib_get");
    if (id & 0x8000) store_faults::note("get", id, buf);
    if (store_faults::hits(id, buf)) {
        if (!store_faults::gFault.fake) return 0;
        std::memcpy(buf, &store_faults::gFault.value, sizeof store_faults::gFault.value);
        return 1;
    }
    return real(id, buf);
}

extern "C" int apmib_set(int id, void *buf) {
    static const store_faults::StoreCall real = store_faults::next("apmib_set");
    if (id & 0x130000) store_faults::note("set", id, buf);
    return real(id, buf);
}

namespace {

using testhost::ModuleHost;

using SchedulesOfIpRule = int (*)(IpPortFilterEntry);
using SchedulesOfMacRule = int (*)(MacFilterEntry);
using Mac = std::array<uint8_t, 6>;

constexpr int kEntryRead = store::kSchedule.entry();

ScheduleEntry ipSchedule(const char *tag, const char *ip, uint8_t protocol, uint16_t from, uint16_t to) {
    ScheduleEntry s{};
    inet_pton(AF_INET, ip, s.ipAddr);
    s.protocol = protocol;
    s.portFrom = from;
    s.portTo = to;
    std::snprintf(s.weekDays, sizeof s.weekDays, "%s", tag);
    std::snprintf(s.startTime, sizeof s.startTime, "08:00");
    std::snprintf(s.endTime, sizeof s.endTime, "17:30");
    return s;
}

ScheduleEntry macSchedule(const char *tag, Mac mac) {
    ScheduleEntry s = ipSchedule(tag, "0.0.0.0", 0, 0, 0);
    std::memcpy(s.macAddr, mac.data(), mac.size());
    return s;
}

IpPortFilterEntry ipRule(const char *ip, uint8_t protocol, uint16_t from, uint16_t to) {
    IpPortFilterEntry r{};
    inet_pton(AF_INET, ip, r.ipAddr);
    r.protocol = protocol;
    r.portFrom = from;
    r.portTo = to;
    std::snprintf(r.comment, sizeof r.comment, "1web server");
    r.tailCode = 4;
    return r;
}

MacFilterEntry macRule(Mac mac) {
    MacFilterEntry r{};
    std::memcpy(r.macAddr, mac.data(), mac.size());
    std::snprintf(r.comment, sizeof r.comment, "1laptop");
    return r;
}

constexpr Mac kLaptop = {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22};
constexpr Mac kPhone = {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x23};
constexpr Mac kZero = {0, 0, 0, 0, 0, 0};

class ScheduleCleanup : public ModuleHost {
protected:
    void SetUp() override {
        ModuleHost::SetUp();
        ipDel_ = reinterpret_cast<SchedulesOfIpRule>(testhost::moduleSymbol("sche_ip_del"));
        macDel_ = reinterpret_cast<SchedulesOfMacRule>(testhost::moduleSymbol("sche_mac_del"));
        ASSERT_NE(ipDel_, nullptr);
        ASSERT_NE(macDel_, nullptr);
    }
    void TearDown() override {
        store_faults::reset();
        ModuleHost::TearDown();
    }
    void store(const std::vector<ScheduleEntry> &schedules) {
        for (const ScheduleEntry &s : schedules) addEntry(store::kSchedule, s);
        store_faults::startLog();
    }
    // Tags (day lists) of the schedules left, in table order.
    std::string left() {
        std::string out;
        for (const ScheduleEntry &s : entries<ScheduleEntry>(store::kSchedule))
            out += (out.empty() ? "" : " ") + std::string(s.weekDays);
        return out;
    }
    // Indexes of the schedule entries read so far.
    static std::string readIndexes() {
        std::string out;
        const std::string log = store_faults::calls();
        const std::string prefix = "get " + std::to_string(kEntryRead) + ":";
        for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
            const size_t from = at + prefix.size();
            out += (out.empty() ? "" : " ") + log.substr(from, log.find(' ', from) - from);
        }
        return out;
    }

    SchedulesOfIpRule ipDel_ = nullptr;
    SchedulesOfMacRule macDel_ = nullptr;
};

struct IpCase {
    const char *intent;
    std::vector<ScheduleEntry> schedules;
    IpPortFilterEntry rule;
    int result;
    const char *left;
    const char *read;
};

const IpPortFilterEntry kWeb = ipRule("192.168.1.20", 1, 80, 80);

TEST_F(ScheduleCleanup, IpRuleDeletesTheFirstScheduleWithAllFourKeyFields) {
    const IpCase cases[] = {
        {"an empty table answers 0 and reads no entry", {}, kWeb, 0, "", ""},
        {"no schedule of the rule: every entry read once, answer 1",
         {ipSchedule("1", "192.168.1.21", 1, 80, 80), macSchedule("2", kLaptop)}, kWeb, 1, "1 2", "1 2"},
        {"the rule's schedule as the first entry",
         {ipSchedule("1", "192.168.1.20", 1, 80, 80), ipSchedule("2", "192.168.1.21", 1, 80, 80)}, kWeb, 1, "2",
         "1"},
        {"the rule's schedule as the last entry",
         {ipSchedule("1", "192.168.1.21", 1, 80, 80), macSchedule("2", kLaptop),
          ipSchedule("3", "192.168.1.20", 1, 80, 80)},
         kWeb, 1, "1 2", "1 2 3"},
        {"two schedules with the key: only the lower index goes",
         {ipSchedule("1", "10.0.0.1", 2, 53, 53), ipSchedule("2", "192.168.1.20", 1, 80, 80),
          ipSchedule("3", "192.168.1.20", 1, 80, 80)},
         kWeb, 1, "1 3", "1 2"},
        {"the last port alone differs: kept", {ipSchedule("1", "192.168.1.20", 1, 80, 81)}, kWeb, 1, "1", "1"},
        {"the first port alone differs: kept", {ipSchedule("1", "192.168.1.20", 1, 79, 80)}, kWeb, 1, "1", "1"},
        {"the protocol alone differs: kept", {ipSchedule("1", "192.168.1.20", 3, 80, 80)}, kWeb, 1, "1", "1"},
        {"the address alone differs: kept", {ipSchedule("1", "192.168.2.20", 1, 80, 80)}, kWeb, 1, "1", "1"},
        {"a first port that differs in its high byte only: kept",
         {ipSchedule("1", "192.168.1.20", 1, 1000 + 256, 2000), ipSchedule("2", "192.168.1.20", 1, 1000, 2000)},
         ipRule("192.168.1.20", 1, 1000, 2000), 1, "1", "1 2"},
    };
    for (const IpCase &c : cases) {
        SCOPED_TRACE(c.intent);
        store(c.schedules);
        EXPECT_EQ(ipDel_(c.rule), c.result);
        EXPECT_EQ(readIndexes(), c.read);
        EXPECT_EQ(left(), c.left);
        // Back to an empty table for the next case.
        for (const ScheduleEntry &s : entries<ScheduleEntry>(store::kSchedule)) {
            ScheduleEntry copy = s;
            apmib_set(store::kSchedule.remove(), &copy);
        }
        store_faults::reset();
    }
}

struct MacCase {
    const char *intent;
    std::vector<ScheduleEntry> schedules;
    Mac rule;
    int result;
    const char *left;
};

TEST_F(ScheduleCleanup, MacRuleDeletesTheFirstMacScheduleWithItsMac) {
    const MacCase cases[] = {
        {"an empty table answers 0", {}, kLaptop, 0, ""},
        {"the rule's schedule among others",
         {ipSchedule("1", "192.168.1.20", 1, 80, 80), macSchedule("2", kPhone), macSchedule("3", kLaptop)}, kLaptop,
         1, "1 2"},
        {"two schedules with the MAC: only the lower index goes",
         {macSchedule("1", kLaptop), macSchedule("2", kLaptop)}, kLaptop, 1, "2"},
        {"the last byte differs: kept", {macSchedule("1", kPhone)}, kLaptop, 1, "1"},
        {"an all-zero MAC never takes an IP/port schedule",
         {ipSchedule("1", "192.168.1.20", 1, 80, 80), ipSchedule("2", "10.0.0.1", 3, 1, 65535)}, kZero, 1, "1 2"},
        {"an all-zero MAC takes its own schedule, past IP/port schedules",
         {ipSchedule("1", "192.168.1.20", 1, 80, 80), macSchedule("2", kZero), macSchedule("3", kZero)}, kZero, 1,
         "1 3"},
    };
    for (const MacCase &c : cases) {
        SCOPED_TRACE(c.intent);
        store(c.schedules);
        EXPECT_EQ(macDel_(macRule(c.rule)), c.result);
        EXPECT_EQ(left(), c.left);
        for (const ScheduleEntry &s : entries<ScheduleEntry>(store::kSchedule)) {
            ScheduleEntry copy = s;
            apmib_set(store::kSchedule.remove(), &copy);
        }
        store_faults::reset();
    }
}

TEST_F(ScheduleCleanup, MacRuleLeavesAnIpPortScheduleThatHoldsTheSameMacBytes) {
    // IP/port schedules keep their MAC bytes zero; one that does not is still
    // an IP/port schedule, told apart by its address.
    ScheduleEntry odd = ipSchedule("1", "192.168.1.20", 1, 80, 80);
    std::memcpy(odd.macAddr, kLaptop.data(), kLaptop.size());
    store({odd, macSchedule("2", kLaptop)});
    EXPECT_EQ(macDel_(macRule(kLaptop)), 1);
    EXPECT_EQ(left(), "1");
}

TEST_F(ScheduleCleanup, AnUnreadableEntryEndsTheWalkWithZero) {
    store({ipSchedule("1", "10.0.0.1", 1, 80, 80), ipSchedule("2", "10.0.0.2", 1, 80, 80),
           ipSchedule("3", "192.168.1.20", 1, 80, 80), macSchedule("4", kLaptop)});
    store_faults::failRead(kEntryRead, 2);
    EXPECT_EQ(ipDel_(kWeb), 0);
    EXPECT_EQ(macDel_(macRule(kLaptop)), 0);
    EXPECT_EQ(readIndexes(), "1 2 1 2") << "entries past the unreadable one are not examined";
    store_faults::reset();
    EXPECT_EQ(left(), "1 2 3 4");
}

TEST_F(ScheduleCleanup, TheCountDecidesBeforeAnyEntryIsRead) {
    store({ipSchedule("1", "192.168.1.20", 1, 80, 80), macSchedule("2", kLaptop)});
    store_faults::failRead(store::kSchedule.count, -1);
    EXPECT_EQ(ipDel_(kWeb), 0) << "an unreadable count";
    EXPECT_EQ(macDel_(macRule(kLaptop)), 0) << "an unreadable count";
    store_faults::fakeRead(store::kSchedule.count, -3);
    EXPECT_EQ(ipDel_(kWeb), -3) << "a negative count is the answer";
    EXPECT_EQ(macDel_(macRule(kLaptop)), -3) << "a negative count is the answer";
    EXPECT_EQ(readIndexes(), "");
    store_faults::reset();
    EXPECT_EQ(left(), "1 2");
}

TEST_F(ScheduleCleanup, NoEntryPastTheOneByteIndexIsAddressed) {
    // Entry 256 would reach the store as index 0: the walk ends there.
    std::vector<ScheduleEntry> schedules;
    for (int i = 1; i <= 255; ++i) schedules.push_back(ipSchedule(std::to_string(i).c_str(), "10.0.0.1", 1, 1, 1));
    schedules.push_back(ipSchedule("256", "192.168.1.20", 1, 80, 80));
    store(schedules);
    EXPECT_EQ(ipDel_(kWeb), 0);
    EXPECT_EQ(readIndexes().find(" 0"), std::string::npos);
    EXPECT_EQ(count(store::kSchedule), 256);
}

}  // namespace
