// Schedule clean-up of deleted filter rules: which schedule goes, what the
// walk answers, and where it stops.
#include "tests/schedule_fixture.h"
#include "tests/store_faults.h"

#include <string>
#include <vector>

namespace {

using schedtest::ipRule;
using schedtest::ipSchedule;
using schedtest::macSchedule;

using SchedulesOfIpRule = int (*)(IpPortFilterEntry);
using SchedulesOfMacRule = int (*)(MacFilterEntry);

// The store's id for reading one schedule entry. failRead takes it to make such a read fail, and
// readIndexes looks for it in the call log, so both speak of the same reads.
constexpr int kEntryRead = store::kSchedule.entry();

// kLaptop and kPhone differ in the last byte alone, so a comparison that stops after five bytes
// would take one for the other.
constexpr const char *kLaptop = "aa:bb:cc:00:11:22";
constexpr const char *kPhone = "aa:bb:cc:00:11:23";
// Equals the MAC bytes of a record from ipSchedule, which the fixture zeroes before it sets the
// key.
constexpr const char *kZero = "00:00:00:00:00:00";

MacFilterEntry macRule(const char *mac) { return schedtest::macRule(mac, "1laptop"); }

class ScheduleCleanup : public schedtest::ScheduleHost {
protected:
    void SetUp() override {
        ScheduleHost::SetUp();
        // The casts switch off type checking: an alias that no longer matches its hook's signature
        // would still compile, and the call would then pass the rule record wrongly.
        ipDel_ = reinterpret_cast<SchedulesOfIpRule>(testhost::moduleSymbol("sche_ip_del"));
        macDel_ = reinterpret_cast<SchedulesOfMacRule>(testhost::moduleSymbol("sche_mac_del"));
        ASSERT_NE(ipDel_, nullptr);
        ASSERT_NE(macDel_, nullptr);
    }
    void store(const std::vector<ScheduleEntry> &schedules) {
        // The log starts after the last write, which keeps the set-up's own store calls out of
        // what readIndexes reports.
        for (const ScheduleEntry &s : schedules) addEntry(store::kSchedule, s);
        store_faults::startLog();
    }
    // Tags (day lists) of the schedules left, in table order.
    std::string left() {
        std::string out;
        // Within a case each schedule has a different day list, so the text shows both which
        // entries remain and their order: "1 3" means that the middle one of three went.
        for (const ScheduleEntry &s : entries<ScheduleEntry>(store::kSchedule)) {
            if (!out.empty()) out += ' ';
            out += s.weekDays;
        }
        return out;
    }
    // Indexes of the schedule entries read so far.
    static std::string readIndexes() {
        std::string out;
        const std::string log = store_faults::calls();
        const std::string prefix = "get " + std::to_string(kEntryRead) + ":";
        // The index is the text between the prefix and the next space. If no space follows, find
        // gives npos and append takes the rest of the log.
        for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
            const size_t from = at + prefix.size();
            if (!out.empty()) out += ' ';
            out.append(log, from, log.find(' ', from) - from);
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
    // The hook's answer does not tell whether a schedule was deleted: 1 comes back with and
    // without a match. That is why the remaining table is compared as well.
    int result;
    const char *left;
    // Indexes count from 1 and appear in the order read, so the last one shows where the walk
    // stopped.
    const char *read;
};

const IpPortFilterEntry kWeb = ipRule("192.168.1.20", 1, 80, 80, "1web server");

TEST_F(ScheduleCleanup, IpRuleDeletesTheFirstScheduleWithAllFourKeyFields) {
    // The key is address, protocol, first port and last port, and the four "alone differs" cases
    // change one of them each. In the high-byte case 1256 is 0x4E8 and 1000 is 0x3E8: the low
    // bytes are equal, so a one-byte comparison would delete entry 1 instead of entry 2.
    const IpCase cases[] = {
        {"an empty table answers 0 and reads no entry", {}, kWeb, 0, "", ""},
        {"no schedule of the rule: every entry read once, answer 1",
         {ipSchedule("192.168.1.21", 1, 80, 80, "1"), macSchedule(kLaptop, "2")}, kWeb, 1, "1 2", "1 2"},
        {"the rule's schedule as the first entry",
         {ipSchedule("192.168.1.20", 1, 80, 80, "1"), ipSchedule("192.168.1.21", 1, 80, 80, "2")}, kWeb, 1, "2",
         "1"},
        {"the rule's schedule as the last entry",
         {ipSchedule("192.168.1.21", 1, 80, 80, "1"), macSchedule(kLaptop, "2"),
          ipSchedule("192.168.1.20", 1, 80, 80, "3")},
         kWeb, 1, "1 2", "1 2 3"},
        {"two schedules with the key: only the lower index goes",
         {ipSchedule("10.0.0.1", 2, 53, 53, "1"), ipSchedule("192.168.1.20", 1, 80, 80, "2"),
          ipSchedule("192.168.1.20", 1, 80, 80, "3")},
         kWeb, 1, "1 3", "1 2"},
        {"the last port alone differs: kept", {ipSchedule("192.168.1.20", 1, 80, 81, "1")}, kWeb, 1, "1", "1"},
        {"the first port alone differs: kept", {ipSchedule("192.168.1.20", 1, 79, 80, "1")}, kWeb, 1, "1", "1"},
        {"the protocol alone differs: kept", {ipSchedule("192.168.1.20", 3, 80, 80, "1")}, kWeb, 1, "1", "1"},
        {"the address alone differs: kept", {ipSchedule("192.168.2.20", 1, 80, 80, "1")}, kWeb, 1, "1", "1"},
        {"a first port that differs in its high byte only: kept",
         {ipSchedule("192.168.1.20", 1, 1000 + 256, 2000, "1"), ipSchedule("192.168.1.20", 1, 1000, 2000, "2")},
         ipRule("192.168.1.20", 1, 1000, 2000, "1web server"), 1, "1", "1 2"},
    };
    for (const IpCase &c : cases) {
        SCOPED_TRACE(c.intent);
        store(c.schedules);
        EXPECT_EQ(ipDel_(c.rule), c.result);
        // Taken before left(), which walks the table itself, so that its reads cannot show up
        // here.
        EXPECT_EQ(readIndexes(), c.read);
        EXPECT_EQ(left(), c.left);
        store_faults::reset();
        clear<ScheduleEntry>(store::kSchedule);
    }
}

struct MacCase {
    const char *intent;
    std::vector<ScheduleEntry> schedules;
    const char *rule;
    int result;
    const char *left;
};

TEST_F(ScheduleCleanup, MacRuleDeletesTheFirstMacScheduleWithItsMac) {
    // IP/port schedules hold zero MAC bytes, so for kZero the MAC alone would already match entry
    // 1. The expected "1 3" shows that such entries are passed over and that the first real MAC
    // schedule, entry 2, goes.
    const MacCase cases[] = {
        {"an empty table answers 0", {}, kLaptop, 0, ""},
        {"the rule's schedule among others",
         {ipSchedule("192.168.1.20", 1, 80, 80, "1"), macSchedule(kPhone, "2"), macSchedule(kLaptop, "3")}, kLaptop,
         1, "1 2"},
        {"two schedules with the MAC: only the lower index goes",
         {macSchedule(kLaptop, "1"), macSchedule(kLaptop, "2")}, kLaptop, 1, "2"},
        {"the last byte differs: kept", {macSchedule(kPhone, "1")}, kLaptop, 1, "1"},
        {"an all-zero MAC never takes an IP/port schedule",
         {ipSchedule("192.168.1.20", 1, 80, 80, "1"), ipSchedule("10.0.0.1", 3, 1, 65535, "2")}, kZero, 1, "1 2"},
        {"an all-zero MAC takes its own schedule, past IP/port schedules",
         {ipSchedule("192.168.1.20", 1, 80, 80, "1"), macSchedule(kZero, "2"), macSchedule(kZero, "3")}, kZero, 1,
         "1 3"},
    };
    for (const MacCase &c : cases) {
        SCOPED_TRACE(c.intent);
        store(c.schedules);
        EXPECT_EQ(macDel_(macRule(c.rule)), c.result);
        EXPECT_EQ(left(), c.left);
        store_faults::reset();
        clear<ScheduleEntry>(store::kSchedule);
    }
}

TEST_F(ScheduleCleanup, MacRuleLeavesAnIpPortScheduleThatHoldsTheSameMacBytes) {
    // IP/port schedules keep their MAC bytes zero; one that does not is still
    // an IP/port schedule, told apart by its address.
    ScheduleEntry odd = ipSchedule("192.168.1.20", 1, 80, 80, "1");
    schedtest::mac(kLaptop, odd.macAddr);
    store({odd, macSchedule(kLaptop, "2")});
    EXPECT_EQ(macDel_(macRule(kLaptop)), 1);
    EXPECT_EQ(left(), "1");
}

TEST_F(ScheduleCleanup, AnUnreadableEntryEndsTheWalkWithZero) {
    store({ipSchedule("10.0.0.1", 1, 80, 80, "1"), ipSchedule("10.0.0.2", 1, 80, 80, "2"),
           ipSchedule("192.168.1.20", 1, 80, 80, "3"), macSchedule(kLaptop, "4")});
    // Entry 2 lies before both matches, entry 3 for the IP rule and entry 4 for the MAC rule, so
    // neither hook gets to its schedule.
    store_faults::failRead(kEntryRead, 2);
    EXPECT_EQ(ipDel_(kWeb), 0);
    EXPECT_EQ(macDel_(macRule(kLaptop)), 0);
    // Two walks of "1 2" each; the failed read is in the log too.
    EXPECT_EQ(readIndexes(), "1 2 1 2") << "entries past the unreadable one are not examined";
    store_faults::reset();
    EXPECT_EQ(left(), "1 2 3 4");
}

TEST_F(ScheduleCleanup, TheCountDecidesBeforeAnyEntryIsRead) {
    store({ipSchedule("192.168.1.20", 1, 80, 80, "1"), macSchedule(kLaptop, "2")});
    store_faults::failRead(store::kSchedule.count, -1);
    EXPECT_EQ(ipDel_(kWeb), 0) << "an unreadable count";
    EXPECT_EQ(macDel_(macRule(kLaptop)), 0) << "an unreadable count";
    // The hooks pass a negative count straight back, whereas a count that cannot be read gives 0.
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
    // These 255 entries have another key, so the one match is entry 256, whose index is 0 when cut
    // to one byte.
    for (int i = 1; i <= 255; ++i) schedules.push_back(ipSchedule("10.0.0.1", 1, 1, 1, std::to_string(i).c_str()));
    schedules.push_back(ipSchedule("192.168.1.20", 1, 80, 80, "256"));
    store(schedules);
    EXPECT_EQ(ipDel_(kWeb), 0);
    // Indexes have no leading zeros, so a space followed by 0 could only be index 0.
    EXPECT_EQ(readIndexes().find(" 0"), std::string::npos);
    EXPECT_EQ(count(store::kSchedule), 256);
}

}  // namespace
