// One IP/port filter rule from the front end's first request to its last:
// added, listed, given a schedule, switched off and on by the schedule
// signal, and deleted together with its schedule.
#include "tests/schedule_fixture.h"

#include <string>

namespace {

class RoadOfOneRule : public schedtest::ScheduleHost {
protected:
    // The one rule's stored comment, state character first; "(none)" once
    // the table no longer holds exactly one rule.
    std::string storedComment() {
        const auto rules = entries<IpPortFilterEntry>(store::kIpPortFilter);
        if (rules.size() != 1) return "(none)";
        return std::string(rules[0].comment, strnlen(rules[0].comment, sizeof rules[0].comment));
    }
    void expectAck(const testhost::Call &c, const char *step) {
        EXPECT_EQ(c.result, 0) << step;
        EXPECT_EQ(c.answers, 1) << step;
        EXPECT_EQ(c.first, "0") << step;
        EXPECT_EQ(c.second, "reserv") << step;
    }
};

TEST_F(RoadOfOneRule, AddListScheduleSwitchOffAndOnThenDelete) {
    // 1. Added: state character '1', reloaded before the answer.
    const testhost::Call added = call("setIpPortFilterRules", {{"addEffect", "0"},
                                                               {"ipAddress", "192.168.1.20"},
                                                               {"protocol", "TCP"},
                                                               {"dFromPort", "80"},
                                                               {"dToPort", "80"},
                                                               {"comment", "web"}});
    expectAck(added, "add the rule");
    EXPECT_EQ(added.reloadsAtAnswer, 1);
    EXPECT_EQ(storedComment(), "1web");

    // 2. Listed, with the marker field that deletes it.
    const std::string line =
        ",{\"idx\":\"1\",\"ip\":\"192.168.1.20\",\"proto\":\"TCP\",\"portRange\":\"80\",\"comment\":\"web\","
        "\"delRuleName\":\"delRule0\"}\n]";
    const std::string list = call("getIpPortFilterRules").text;
    ASSERT_GE(list.size(), line.size()) << list;
    EXPECT_EQ(list.substr(list.size() - line.size()), line);

    // 3. Given a schedule by its rule key; the schedule page shows both.
    const testhost::Call scheduled = call(
        "setScheduleRules",
        {{"actionType", "add"}, {"scheduleRulesList", "1,1,62,08:00-18:00,,192.168.1.20,TCP,80-80"}});
    expectAck(scheduled, "add the schedule");
    EXPECT_EQ(scheduled.reloadsAtAnswer, 1) << "no reload of its own";
    EXPECT_EQ(schedules(), "192.168.1.20 1 80-80 00:00:00:00:00:00 1,2,3,4,5 08:00-18:00");
    auto page = testhost::parseJson(call("getScheduleRules").text);
    ASSERT_TRUE(page);
    EXPECT_EQ(schedtest::compact(page.get()),
              R"({"itemList":[{"firewallMode":"IPPORT","ip":"192.168.1.20","proto":"TCP","portRange":"80-80",)"
              R"("delRuleName":"1"}],"scheList":[{"schFirewallMode":"IPPORT","schIp":"192.168.1.20",)"
              R"("schProto":"TCP","schPortRange":"80","schWeek":"Mon Tue Wed Thu Fri","schTime":"08:00-18:00",)"
              R"("schComment":"web","schDelRuleName":"0"}]})");

    // 4. Switched by the schedule signal: '0' on "add", '1' on "del", each
    // answered at once and reloaded 5 s later.
    const testhost::Call off = call("delIpportMacRules", {{"rulesModifySignal", "add;ip,192.168.1.20,TCP,80-80"}});
    expectAck(off, "switch off");
    EXPECT_EQ(storedComment(), "0web");
    EXPECT_NE(call("getIpPortFilterRules").text.find("\"comment\":\"web\""), std::string::npos)
        << "the state character is never listed";
    const testhost::Call on = call("delIpportMacRules", {{"rulesModifySignal", "del;ip,192.168.1.20,TCP,80-80"}});
    expectAck(on, "switch on");
    EXPECT_EQ(storedComment(), "1web");
    EXPECT_EQ(on.reloadsAfterReturn, 1) << "neither deferred reload has run yet";

    // 5. Deleted by its marker field, and its schedule with it.
    const testhost::Call deleted = call("delIpPortFilterRules", {{"delRule0", ""}});
    expectAck(deleted, "delete the rule");
    EXPECT_EQ(deleted.reloadsAtAnswer, 2);
    EXPECT_EQ(count(store::kIpPortFilter), 0);
    EXPECT_EQ(count(store::kSchedule), 0);

    ASSERT_TRUE(waitForReloads(4, 8.0)) << "the two deferred reloads";
    const auto times = reloadTimes();
    EXPECT_GE(times[2], off.answeredAt + 4.95);
    EXPECT_GE(times[3], on.answeredAt + 4.95);
}

}  // namespace
