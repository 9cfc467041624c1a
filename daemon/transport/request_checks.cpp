/*
 * Judges a request by its header text and the addresses of its connection, keeping nothing between
 * calls. hostOf cuts a Host value down to the bare host, and canonicalAddress gives each address
 * one spelling, so hostIsOurs can compare addresses as plain strings. Both return "" for input
 * they refuse, which must be tested before comparing, as two refusals would be equal.
 */
#include "daemon/transport/request_checks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace webcfgd {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for a negative value, which a char above 0x7f may be, hence the cast.
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Five digits are the length of 65535; an empty port fails, so hostOf refuses "router:".
bool allDigits(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Letters, digits, '-' and '.' only: a name, or an IPv4 literal.
bool plainHost(std::string_view text) {
    return !text.empty() && text.size() <= 253 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
           });
}

}  // namespace

std::string hostOf(std::string_view header) {
    if (header.empty()) return "";
    if (header.front() == '[') {
        const size_t close = header.find(']');
        if (close == std::string_view::npos) return "";
        const std::string_view rest = header.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return "";
        const std::string address = canonicalAddress(header.substr(1, close - 1));
        return address.find(':') != std::string::npos ? address : "";
    }
    // An IPv6 address without brackets fails here: "fe80::1" splits into "fe80" and ":1", which is
    // no port.
    const size_t colon = header.find(':');
    std::string_view host = header.substr(0, colon);
    if (colon != std::string_view::npos && !allDigits(header.substr(colon + 1))) return "";
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // the root's dot names the same host
    return plainHost(host) ? lower(host) : "";
}

std::string canonicalAddress(std::string_view text) {
    // inet_pton needs a terminated string; no literal reaches 64 characters, so the cut cannot
    // make a valid one.
    const std::string copy(text.substr(0, 64));
    unsigned char raw[16];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, copy.c_str(), raw) == 1) return inet_ntop(AF_INET, raw, out, sizeof out) ? out : "";
    if (inet_pton(AF_INET6, copy.c_str(), raw) != 1) return "";
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(raw, mapped, sizeof mapped) == 0) return inet_ntop(AF_INET, raw + 12, out, sizeof out) ? out : "";
    return inet_ntop(AF_INET6, raw, out, sizeof out) ? out : "";
}

bool hostIsOurs(std::string_view header, const std::vector<std::string> &names, std::string_view localAddress,
                std::string_view aimedAddress) {
    const std::string host = hostOf(header);
    if (host.empty()) return false;
    if (host == "localhost") return true;
    const std::string address = canonicalAddress(host);
    // An address is settled here, so one listed in names does not count.
    if (!address.empty())
        return address == canonicalAddress(localAddress) ||
               (!aimedAddress.empty() && address == canonicalAddress(aimedAddress));
    return std::any_of(names.begin(), names.end(), [&](const std::string &name) { return equalNoCase(name, host); });
}

bool changesState(std::string_view method) {
    // Compared with case, so "get" or an unknown method counts as a change.
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The Host header serves as the reference, so it must have passed hostIsOurs first, as in
// Server::begin.
bool fromOwnPages(std::string_view origin, std::string_view referer, bool overTls, std::string_view hostHeader) {
    const std::string self = std::string(overTls ? "https://" : "http://") + std::string(hostHeader);
    if (!origin.empty()) return equalNoCase(origin, self);
    if (!referer.empty())
        return referer.size() >= self.size() && equalNoCase(referer.substr(0, self.size()), self) &&
               (referer.size() == self.size() || referer[self.size()] == '/');
    return true;
}

bool isLoopbackAddress(std::string_view address) {
    const std::string canonical = canonicalAddress(address);
    return canonical == "::1" || canonical.rfind("127.", 0) == 0;
}

}  // namespace webcfgd
