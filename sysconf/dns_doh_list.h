// The shipped list of well-known DNS-over-HTTPS resolvers' addresses
// (packaging/doh-resolvers.txt): LAN traffic to their port 443 is dropped
// while URL or parental rules are in force, since a browser asking them
// would pass by the router's resolver.
#pragma once

#include <string>
#include <vector>

namespace sysconfig {

struct DohAddresses {
    std::vector<std::string> v4, v6;  // as nft writes them, each once, in the file's order
};

// One address a line; '#' starts a comment. False with why when the file
// cannot be read or holds anything but an IPv4 or IPv6 address.
bool readDohList(const std::string &path, DohAddresses &addresses, std::string &why);

// The same from text already read.
bool parseDohList(const std::string &text, DohAddresses &addresses, std::string &why);

}  // namespace sysconfig
