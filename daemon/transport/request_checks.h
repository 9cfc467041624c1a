// Whether a request comes from the right place: the Host it names is this
// router (a page on another site that rebinds its own name to the router's
// address names that site), and a request that changes something comes
// from the router's own pages (Origin, or Referer without it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webcfgd {

// The host of a Host header value without its port, lower case, IPv6
// without brackets; "" when malformed.
std::string hostOf(std::string_view hostHeader);

// IP literal in its canonical text (an IPv4-mapped IPv6 address as IPv4);
// "" when the text is not an address.
std::string canonicalAddress(std::string_view text);

// True when the Host names "localhost", one of names (the router's own,
// compared without case) or the address the connection came in on. An
// address names the router too when it is aimedAddress: the one the client
// connected to before the router's own firewall redirected the connection
// here (remote management reached from the LAN at the WAN address), "" when
// it was not redirected. A name is never taken for an address: a name
// rebound to the router's address still names another site.
bool hostIsOurs(std::string_view hostHeader, const std::vector<std::string> &names, std::string_view localAddress,
                std::string_view aimedAddress = {});

// Methods that may change state: everything but GET, HEAD and OPTIONS.
bool changesState(std::string_view method);

// True when Origin (or Referer, when Origin is absent) is this very
// server: scheme and Host as the request came. Neither present (a client
// that is not a browser) passes; browsers send Origin with every write.
bool fromOwnPages(std::string_view origin, std::string_view referer, bool overTls, std::string_view hostHeader);

bool isLoopbackAddress(std::string_view address);

}  // namespace webcfgd
