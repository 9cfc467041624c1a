/*
 * Renders a FirewallConfig as plain text, one item a line: the single settings first, then each
 * rule list. stateText fixes the order and hands each list to table, which writes the count and
 * the record numbers, while a lambda per record type appends the fields to the same string.
 * Nothing is kept between calls.
 */
#include "sysconf/state_file.h"

#include "sysconf/text_format.h"

namespace sysconfig {
namespace {

// Only the first byte of the comment field is shown as the state; a zero byte there gives "none".
std::string stateChar(const char *comment) {
    return comment[0] ? printableText(comment, 1) : std::string("none");
}

// Two MAC filters give macFilter.count=2, then macFilter.1= and macFilter.2= lines; an empty list
// leaves just its count of 0. The newline is added here, so describe must not end with one.
template <class Record, class Describe>
void table(std::string &out, const char *name, const std::vector<Record> &records, Describe describe) {
    append(out, {name, ".count=", std::to_string(records.size()), "\n"});
    for (size_t i = 0; i < records.size(); ++i) {
        append(out, {name, ".", std::to_string(i + 1), "="});
        describe(out, records[i]);
        out += '\n';
    }
}

// A single port keeps the range form: 80 and 80 give "80-80".
std::string ports(unsigned from, unsigned to) { return concat({std::to_string(from), "-", std::to_string(to)}); }

}  // namespace

std::string stateText(const FirewallConfig &c) {
    std::string out = "# Firewall settings read from the committed configuration by sysconf.\n";
    // Names and member pointers come from kIntSettings, so a setting added there appears here too.
    for (size_t i = 0; i < kIntSettingCount; ++i)
        append(out, {kIntSettings[i].name, "=", std::to_string(c.*kIntSettings[i].field), "\n"});
    append(out, {"dmzAddress=", ipv4Text(c.dmzAddress), "\n"});
    append(out, {"macQosList=", printableText(c.macQosList.c_str(), c.macQosList.size()), "\n"});
    table(out, "portForward", c.portForwards, [](std::string &out, const PortForwardEntry &e) {
        append(out, {"ipAddress=", ipv4Text(e.ipAddress), " protocol=", std::to_string(e.protocol),
                     " wanPorts=", ports(e.wanPortFrom, e.wanPortTo), " lanPorts=", ports(e.lanPortFrom, e.lanPortTo)});
    });
    table(out, "ipPortFilter", c.ipPortFilters, [](std::string &out, const IpPortFilterEntry &e) {
        append(out, {"ipAddr=", ipv4Text(e.ipAddr), " protocol=", std::to_string(e.protocol),
                     " ports=", ports(e.portFrom, e.portTo), " state=", stateChar(e.comment)});
    });
    table(out, "macFilter", c.macFilters, [](std::string &out, const MacFilterEntry &e) {
        append(out, {"macAddr=", macText(e.macAddr), " state=", stateChar(e.comment)});
    });
    table(out, "urlRule", c.urlRules, [](std::string &out, const UrlFilterEntry &e) {
        append(out, {"text=", printableText(urlrule::ruleText(e), urlrule::kRuleTextSize)});
    });
    // Rules appear as stored, even those hostLimits skips; ipQos.3 is "IP QoS rule 3" in the
    // shaper's notes.
    table(out, "ipQos", c.ipQosRules, [](std::string &out, const IpQosEntry &e) {
        append(out, {"ipStart=", ipv4Text(e.ipStart), " ipEnd=", ipv4Text(e.ipEnd),
                     " upBandwidth=", std::to_string(e.upBandwidth), " dwBandwidth=", std::to_string(e.dwBandwidth)});
    });
    // sizeof passes each text field's full width, so these members must stay arrays.
    table(out, "schedule", c.schedules, [](std::string &out, const ScheduleEntry &e) {
        append(out, {"ipAddr=", ipv4Text(e.ipAddr), " protocol=", std::to_string(e.protocol),
                     " ports=", ports(e.portFrom, e.portTo), " macAddr=", macText(e.macAddr),
                     " weekDays=", printableText(e.weekDays, sizeof e.weekDays),
                     " startTime=", printableText(e.startTime, sizeof e.startTime),
                     " endTime=", printableText(e.endTime, sizeof e.endTime)});
    });
    return out;
}

}  // namespace sysconfig
