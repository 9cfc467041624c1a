// URL and parental rules as what the LAN's resolver refuses. A rule names a
// domain (it and every name below it are refused) or, when what is left of
// its text has no dot, a keyword (every name containing it is refused).
#pragma once

#include "sysconf/config_snapshot.h"

#include <string>
#include <vector>

namespace sysconfig {

// What one rule text blocks.
struct BlockTarget {
    std::string name;      // lower case; empty when the text names nothing usable
    bool keyword = false;  // a single label: matched anywhere in a name
};

// The names a device is refused inside one weekly window. Rules of one
// device with the same days and times form one group.
struct ParentalGroup {
    std::string device;   // "aa:bb:cc:dd:ee:ff"
    int week = 0;         // bit 0 Monday .. bit 6 Sunday; never 0
    int startMinute = 0;  // local time; a start after the end wraps midnight
    int endMinute = 0;    // inclusive
    std::vector<std::string> domains, keywords;
};

struct Blocklists {
    std::vector<std::string> domains, keywords;  // refused to every LAN host
    std::vector<ParentalGroup> groups;
    std::string domainsText;   // url-blocklist.txt: one domain a line, then "keyword " lines
    std::string parentalText;  // url-parental.txt: "name device days HH:MM-HH:MM" a line

    bool any() const { return !domains.empty() || !keywords.empty() || !groups.empty(); }
};

Blocklists renderBlocklists(const FirewallConfig &config);

// What a URL rule's text blocks: scheme, user, port, path, a trailing dot
// and one leading "www." dropped, lower case.
BlockTarget blockTarget(const std::string &url);

}  // namespace sysconfig
