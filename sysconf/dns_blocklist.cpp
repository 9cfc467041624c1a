/*
 * Turns the configured URL and parental rules into lists of names without duplicates, and into the
 * two texts made from them. renderBlocklists goes through the rules once, putting each name in the
 * lists for every host or in the group of its device, days and times, and writes the texts after
 * that. Names and groups keep the order in which they first appear.
 */
#include "sysconf/dns_blocklist.h"

#include "config/field_text.h"
#include "sysconf/text_format.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sysconfig {
namespace {

bool allDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number count digits from at on spell (the caller has checked they
// are digits).
int digitsValue(const std::string &text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// "HHMM" as minutes of the day, or -1.
int clockMinutes(const std::string &hhmm) {
    // "0830" gives 8 * 60 + 30 = 510; "2400" and "0860" give -1.
    if (hhmm.size() != 4 || !allDigits(hhmm)) return -1;
    const int hours = digitsValue(hhmm, 0, 2), minutes = digitsValue(hhmm, 2, 2);
    return hours < 24 && minutes < 60 ? hours * 60 + minutes : -1;
}

std::string clockText(int minutes) {
    char text[24];
    std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
    return text;
}

void addUnique(std::vector<std::string> &names, const std::string &name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void add(std::vector<std::string> &domains, std::vector<std::string> &keywords, const BlockTarget &target) {
    addUnique(target.keyword ? keywords : domains, target.name);
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

// Finds the group or appends it. The reference points into the vector, and a later append may move
// the groups, so it must be used before the next call.
ParentalGroup &groupOf(std::vector<ParentalGroup> &groups, const std::string &device, int week, int start,
                       int end) {
    for (ParentalGroup &group : groups)
        if (group.device == device && group.week == week && group.startMinute == start && group.endMinute == end)
            return group;
    groups.push_back(ParentalGroup{device, week, start, end, {}, {}});
    return groups.back();
}

}  // namespace

BlockTarget blockTarget(const std::string &url) {
    // The writes refuse a text by this same reading, so what they accept is
    // what the resolver enforces.
    config::BlockedName read = config::blockedName(url);
    return BlockTarget{std::move(read.name), read.word};
}

Blocklists renderBlocklists(const FirewallConfig &config) {
    Blocklists out;
    if (!config.urlFilterEnabled) return out;
    static constexpr const char *kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    for (const UrlFilterEntry &entry : config.urlRules) {
        const char *raw = urlrule::ruleText(entry);
        // strnlen stops at the field's size, so a text that fills the field needs no terminating
        // zero.
        const std::string text(raw, strnlen(raw, urlrule::kRuleTextSize));
        // A parental rule ends in its device (17 characters), three week
        // digits and two HHMM times; anything else is a URL rule.
        const size_t n = text.size();
        if (!config::isParentalText(text)) {
            const BlockTarget target = blockTarget(text);
            if (!target.name.empty()) add(out.domains, out.keywords, target);
            continue;
        }
        // The tail is 17 + 3 + 4 + 4 = 28 characters, and the name is what stands before it. The
        // subtractions rely on isParentalText, since n - 28 would wrap for a shorter text.
        const BlockTarget target = blockTarget(text.substr(0, n - 28));
        // The digits are a decimal number whose bits are the days: "031" is 1 + 2 + 4 + 8 + 16,
        // Monday to Friday. The mask drops higher bits, so "128" becomes 0 and the rule is
        // skipped.
        const int week = digitsValue(text, n - 11, 3) & 0x7f;
        const int start = clockMinutes(text.substr(n - 8, 4)), end = clockMinutes(text.substr(n - 4, 4));
        if (target.name.empty() || week == 0 || start < 0 || end < 0) continue;
        std::string device = text.substr(n - 28, 17);
        // With lowered() below this gives a device one spelling, so rules that differ only in its
        // letter case share a group.
        std::replace(device.begin(), device.end(), '-', ':');
        ParentalGroup &group = groupOf(out.groups, lowered(device), week, start, end);
        add(group.domains, group.keywords, target);
    }
    for (const std::string &domain : out.domains) out.domainsText += domain + "\n";
    for (const std::string &keyword : out.keywords) append(out.domainsText, {"keyword ", keyword, "\n"});
    for (const ParentalGroup &group : out.groups) {
        std::string days;
        for (int bit = 0; bit < 7; ++bit)
            if (group.week & (1 << bit)) days += std::string(days.empty() ? "" : ",") + kDays[bit];
        // The end of the line is the same for all names of the group, so it is built once; its
        // days and times read like "Mon,Tue 08:30-17:00".
        const std::string rest =
            concat({" ", group.device, " ", days, " ", clockText(group.startMinute), "-", clockText(group.endMinute), "\n"});
        for (const std::string &domain : group.domains) append(out.parentalText, {domain, rest});
        for (const std::string &keyword : group.keywords) append(out.parentalText, {"keyword ", keyword, rest});
    }
    return out;
}

}  // namespace sysconfig
