// Clean-up of a deleted filter rule's schedule. A schedule names its rule by
// key, not by index, so the rule's record is all it takes to find it.
#include "module/exports.h"
#include "module/frame.h"
#include "rules/ip_port_filter.h"
#include "rules/mac_filter.h"
#include "schedule/rule_key.h"

namespace {

// Deletes the first schedule that matches and answers what the delete
// answered; 1 when none matches. The count is read once; an entry that
// cannot be read (one past the 255 the index reaches included) ends the walk
// with 0, since what lies beyond it is unknown.
template <class Matches>
int deleteFirstSchedule(const Matches &matches) {
    int count = 0;
    if (apmib_get(store::kSchedule.count, &count) == 0) return 0;
    if (count <= 0) return count;
    for (int index = 1; index <= count; ++index) {
        ScheduleEntry entry;
        if (!frame::readEntry(store::kSchedule, index, entry)) return 0;
        if (matches(entry)) return apmib_set(store::kSchedule.remove(), &entry);
    }
    return 1;
}

}  // namespace

MODULE_EXPORT int sche_ip_del(IpPortFilterEntry rule) {
    return deleteFirstSchedule(
        [&rule](const ScheduleEntry &entry) { return rule_key::ipPortKeyMatches(entry, rule); });
}

MODULE_EXPORT int sche_mac_del(MacFilterEntry rule) {
    return deleteFirstSchedule(
        [&rule](const ScheduleEntry &entry) { return rule_key::macKeyMatches(entry, rule); });
}
