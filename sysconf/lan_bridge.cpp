#include "sysconf/lan_bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysconf/text_format.h"

namespace sysconfig {

std::string renderLanBridge() {
    // The pair is added in prerouting, ahead of the forward hook where the
    // same frame is judged, so a flood is caught on its first copy. Pairs are
    // interface indexes: one per port that ever flooded, never stale.
    return "# The LAN bridge: floods never go back out of the port they came in on.\n"
           "table bridge webcfg {}\n"
           "delete table bridge webcfg\n"
           "table bridge webcfg {\n"
           "\tset flood_port {\n"
           "\t\ttype iface_index . iface_index\n"
           "\t\tsize 4096\n"
           "\t\tflags dynamic\n"
           "\t}\n"
           "\tchain prerouting {\n"
           "\t\ttype filter hook prerouting priority -300; policy accept;\n"
           "\t\tmeta pkttype { broadcast, multicast } add @flood_port { meta iif . meta iif }\n"
           "\t}\n"
           "\tchain forward {\n"
           "\t\ttype filter hook forward priority filter; policy accept;\n"
           "\t\tmeta pkttype { broadcast, multicast } meta iif . meta oif @flood_port counter drop\n"
           "\t}\n"
           "}\n";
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
