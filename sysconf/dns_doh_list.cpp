/*
 * Reads addresses, one a line, into an IPv4 and an IPv6 list. readDohList loads the file and hands
 * its text to parseDohList, which stops at the first line that is no address; the path is put
 * before the problem text of either step.
 */
#include "sysconf/dns_doh_list.h"

#include "sysconf/files.h"

#include <arpa/inet.h>

#include <algorithm>

namespace sysconfig {

// The lists are emptied first and filled as lines are read, so after a false they hold what came
// before the bad line.
bool parseDohList(const std::string &text, DohAddresses &addresses, std::string &why) {
    addresses = {};
    int number = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        line.resize(std::min(line.find('#'), line.size()));
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        unsigned char bytes[16];
        char canonical[INET6_ADDRSTRLEN];
        const bool v4 = line.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET, line.c_str(), bytes) == 1;
        const bool v6 = !v4 && line.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET6, line.c_str(), bytes) == 1;
        if (!v4 && !v6) {
            why = "line " + std::to_string(number) + " is not an address";
            return false;
        }
        // The kernel lists an address in its shortest form; the element
        // apply compares them as text.
        inet_ntop(v4 ? AF_INET : AF_INET6, bytes, canonical, sizeof canonical);
        std::vector<std::string> &list = v4 ? addresses.v4 : addresses.v6;
        // Compared after conversion, so "2001:db8:0:0:0:0:0:1" and "2001:db8::1" are one entry,
        // kept at its first place.
        if (std::find(list.begin(), list.end(), canonical) == list.end()) list.push_back(canonical);
    }
    return true;
}

bool readDohList(const std::string &path, DohAddresses &addresses, std::string &why) {
    std::string text, problem;
    if (!readBoundedFile(path, 1u << 20, text, problem)) {
        why = "cannot read " + path + ": " + problem;
        return false;
    }
    if (parseDohList(text, addresses, problem)) return true;
    why = path + ": " + problem;
    return false;
}

}  // namespace sysconfig
