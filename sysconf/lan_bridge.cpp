#include "sysconf/lan_bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysconf/text_format.h"

namespace sysconfig {

std::string renderLanBridge(const std::string &bridgeMac) {
    // A port's pair (port, port) is added in prerouting when it floods,
    // ahead of the forward hook where the same frame is judged, so a flood
    // is caught on its first copy. Every host floods (ARP, neighbour
    // discovery) before anything else. Pairs are interface indexes, never
    // stale.
    std::string text =
        "# The LAN bridge: only what the router's address took in goes back out of its ingress port.\n"
        "table bridge webcfg {}\n"
        "delete table bridge webcfg\n"
        "table bridge webcfg {\n"
        "\tset same_port {\n"
        "\t\ttype iface_index . iface_index\n"
        "\t\tsize 4096\n"
        "\t\tflags dynamic\n"
        "\t}\n"
        "\tchain prerouting {\n"
        "\t\ttype filter hook prerouting priority -300; policy accept;\n"
        "\t\tmeta pkttype { broadcast, multicast } add @same_port { meta iif . meta iif }\n"
        "\t}\n"
        "\tchain forward {\n"
        "\t\ttype filter hook forward priority filter; policy accept;\n"
        "\t\tmeta iif . meta oif @same_port meta pkttype != host counter drop\n";
    if (!bridgeMac.empty())
        append(text, {"\t\tmeta iif . meta oif @same_port counter ether saddr set ", bridgeMac, "\n"});
    text += "\t}\n}\n";
    return text;
}

std::string lanBridgeMac(const std::string &lan) {
    const std::string path = concat({"/sys/class/net/", lan, "/address"});
    char text[18] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    const bool whole = read(fd, text, 17) == 17;
    close(fd);
    for (int i = 0; whole && i < 17; ++i) {
        const bool colon = i % 3 == 2;
        const char c = text[i];
        if (colon ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    }
    return whole ? std::string(text, 17) : "";
}

namespace {

// "" when the port's hairpin_mode holds `want`, or was made to.
std::string setPortHairpin(const std::string &ports, const char *port, char want) {
    const std::string path = concat({ports, "/", port, "/hairpin_mode"});
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return concat({port, ": ", std::strerror(errno)});
    char now = 0;
    std::string why;
    if (read(fd, &now, 1) != 1) why = concat({port, ": cannot read its hairpin mode"});
    else if (now != want && (lseek(fd, 0, SEEK_SET) != 0 || write(fd, &want, 1) != 1))
        why = concat({port, ": ", std::strerror(errno)});
    close(fd);
    return why;
}

}  // namespace

std::string setLanHairpin(const std::string &lan, bool on) {
    const std::string ports = concat({"/sys/class/net/", lan, "/brif"});
    DIR *dir = opendir(ports.c_str());
    if (!dir) return "";
    std::string failed;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string why = setPortHairpin(ports, entry->d_name, on ? '1' : '0');
        if (!why.empty()) append(failed, {failed.empty() ? "" : "; ", why});
    }
    closedir(dir);
    return failed;
}

}  // namespace sysconfig
