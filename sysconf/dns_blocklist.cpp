#include "sysconf/dns_blocklist.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace sysconfig {
namespace {

bool validDomain(const std::string &name) {
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        const char c = i < name.size() ? name[i] : '.';
        if (c == '.') {
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

bool allDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isMacText(const std::string &text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < 17; ++i) {
        const char c = text[i];
        if (i % 3 == 2) {
            if (c != ':' && c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string clock(const std::string &hhmm) { return hhmm.substr(0, 2) + ":" + hhmm.substr(2, 2); }

bool validClock(const std::string &hhmm) {
    return allDigits(hhmm) && hhmm.size() == 4 && std::stoi(hhmm.substr(0, 2)) < 24 &&
           std::stoi(hhmm.substr(2, 2)) < 60;
}

void addUnique(std::vector<std::string> &lines, const std::string &text) {
    if (std::find(lines.begin(), lines.end(), text) == lines.end()) lines.push_back(text);
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += l + "\n";
    return out;
}

}  // namespace

std::string domainOf(const std::string &url) {
    std::string text = url;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (const auto scheme = text.find("://"); scheme != std::string::npos) text = text.substr(scheme + 3);
    text = text.substr(0, text.find_first_of("/?#"));
    if (const auto at = text.rfind('@'); at != std::string::npos) text = text.substr(at + 1);
    text = text.substr(0, text.find(':'));
    if (!text.empty() && text.back() == '.') text.pop_back();
    return validDomain(text) ? text : "";
}

Blocklists renderBlocklists(const FirewallConfig &config) {
    Blocklists out;
    if (!config.urlFilterEnabled) return out;
    static constexpr const char *kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    std::vector<std::string> domains, parental;
    for (const UrlFilterEntry &entry : config.urlRules) {
        const char *raw = urlrule::ruleText(entry);
        const std::string text(raw, strnlen(raw, urlrule::kRuleTextSize));
        // A parental rule ends in its device (17 characters), three week
        // digits and two HHMM times; anything else is a URL rule.
        const size_t n = text.size();
        const bool isParental = n > urlrule::kParentalFixedPart &&
                                isMacText(text.substr(n - 28, 17)) && allDigits(text.substr(n - 11));
        if (!isParental) {
            const std::string domain = domainOf(text);
            if (!domain.empty()) addUnique(domains, domain);
            continue;
        }
        const std::string domain = domainOf(text.substr(0, n - 28));
        const int week = std::stoi(text.substr(n - 11, 3)) & 0x7f;
        const std::string start = text.substr(n - 8, 4), end = text.substr(n - 4, 4);
        if (domain.empty() || week == 0 || !validClock(start) || !validClock(end)) continue;
        std::string days;
        for (int bit = 0; bit < 7; ++bit)
            if (week & (1 << bit)) days += std::string(days.empty() ? "" : ",") + kDays[bit];
        std::string device = text.substr(n - 28, 17);
        std::transform(device.begin(), device.end(), device.begin(), [](char c) {
            return c == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        });
        addUnique(parental, domain + " " + device + " " + days + " " + clock(start) + "-" + clock(end));
    }
    out.domains = joined(domains);
    out.parental = joined(parental);
    return out;
}

}  // namespace sysconfig
