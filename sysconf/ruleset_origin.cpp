/*
 * Asks the kernel over netlink for its nftables generation, joins it with the boot id and network
 * namespace into an origin, and stores that origin as the first line of a record ahead of the
 * ruleset text. currentOrigin calls nftGeneration, which sends its request on the socket from
 * netfilterQuerySocket. appliedRecord and readAppliedRecord are a pair and have to agree on the
 * words that separate the fields. The socket and the request number are function statics without a
 * lock, so the queries expect one caller at a time.
 */
#include "sysconf/ruleset_origin.h"

#include "sysconf/files.h"
#include "sysconf/text_format.h"

#include <arpa/inet.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sysconfig {
namespace {

// nfnetlink message types hold the subsystem in the high byte and the message in the low one.
constexpr uint16_t kGenerationReply = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN;
constexpr const char *kOriginPrefix = "# in force: boot ";

// The generation attribute of one NEWGEN message.
bool generationIn(const nlmsghdr *message, uint32_t &generation) {
    const size_t header = NLMSG_LENGTH(sizeof(nfgenmsg));
    if (message->nlmsg_len < header) return false;
    // Attributes follow the netlink header and the nfgenmsg, 16 + 4 bytes, so the first one is at
    // offset 20.
    size_t at = NLMSG_ALIGN(header);
    while (at + sizeof(nlattr) <= message->nlmsg_len) {
        const auto *attribute = reinterpret_cast<const nlattr *>(reinterpret_cast<const char *>(message) + at);
        // A length below the attribute header could keep the loop from moving on, and one past the
        // message would be read outside it.
        if (attribute->nla_len < sizeof(nlattr) || at + attribute->nla_len > message->nlmsg_len) return false;
        if ((attribute->nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID && attribute->nla_len >= NLA_HDRLEN + 4) {
            uint32_t value;
            // The payload is in network byte order and copied out, which asks nothing of its
            // alignment.
            std::memcpy(&value, reinterpret_cast<const char *>(attribute) + NLA_HDRLEN, 4);
            generation = ntohl(value);
            return true;
        }
        // nla_len leaves out the padding: after an attribute of 6 bytes the next begins 8 further
        // on.
        at += NLA_ALIGN(attribute->nla_len);
    }
    return false;
}

}  // namespace

// One socket for every question this process asks, opened before its first
// commit and left open: a netfilter socket closed after a commit waits for
// the kernel to free what the commit replaced (see nft_runner.cpp), while
// this one is handed to the keeper with libnftables' own.
// A socket belongs to the namespace it was opened in: one entered since
// (a test moves between two) is asked on a socket of its own.
int netfilterQuerySocket(std::string &why) {
    static int fd = -1;
    static ino_t openedIn = 0;
    struct stat here {};
    ::stat("/proc/self/ns/net", &here);
    // The namespace's inode tells whether the open socket still fits. After a failed open fd is
    // -1, so the next call tries again even in the same namespace.
    if (fd >= 0 && here.st_ino == openedIn) return fd;
    if (fd >= 0) ::close(fd);
    openedIn = here.st_ino;
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) {
        why = std::string("netlink: ") + std::strerror(errno);
        return -1;
    }
    // With a receive timeout of one second, a recv that gets no answer fails instead of blocking
    // for good.
    const timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

bool nftGeneration(uint32_t &generation, std::string &why) {
    const int fd = netfilterQuerySocket(why);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        nfgenmsg body;
    } request{};
    // The socket outlives a call, so an answer to an earlier request may still be queued; the
    // number keeps it from being taken for this one.
    static uint32_t sequence = 0;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
    request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++sequence;
    request.body.nfgen_family = AF_UNSPEC;
    request.body.version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    // Stands when an answer comes without a matching message; a failed send or receive overwrites
    // it, and success clears it.
    why = "netlink: no generation in the kernel's answer";
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        why = std::string("netlink: ") + std::strerror(errno);
    } else {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) why = std::string("netlink: ") + std::strerror(errno);
        // A failed receive leaves 0 bytes, so NLMSG_OK ends the loop before the unfilled buffer is
        // read.
        size_t left = got > 0 ? static_cast<size_t>(got) : 0;
        for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer); !found && NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left))
            found = message->nlmsg_type == kGenerationReply && message->nlmsg_seq == sequence &&
                    generationIn(message, generation);
    }
    if (found) why.clear();
    return found;
}

RulesetOrigin currentOrigin() {
    RulesetOrigin origin;
    origin.boot = readWholeFile("/proc/sys/kernel/random/boot_id");
    while (!origin.boot.empty() && (origin.boot.back() == '\n' || origin.boot.back() == ' ')) origin.boot.pop_back();
    struct stat namespaceFile {};
    if (::stat("/proc/self/ns/net", &namespaceFile) == 0) origin.netns = namespaceFile.st_ino;
    std::string why;
    // The kernel is asked only when boot id and namespace are both there. The reason for a failure
    // is dropped; callers see just `known`. The tables digest and counts stay empty here.
    origin.known = !origin.boot.empty() && origin.netns != 0 && nftGeneration(origin.generation, why);
    return origin;
}

// Gives, for example, "# in force: boot B netns 42 generation 7" and then the ruleset. As the line
// starts with `#`, nft and shapeOf both pass over it. An empty boot id is written as "-" so that
// the field is never blank.
std::string appliedRecord(const RulesetOrigin &origin, const std::string &ruleset) {
    std::string text = kOriginPrefix;
    append(text, {origin.boot.empty() ? "-" : origin.boot, " netns ", std::to_string(origin.netns), " generation ",
                  origin.known ? std::to_string(origin.generation) : "unknown"});
    if (origin.known && !origin.tables.empty()) append(text, {" tables ", origin.tables, " counts ", origin.counts});
    append(text, {"\n", ruleset});
    return text;
}

bool readAppliedRecord(const std::string &record, RulesetOrigin &origin, std::string &ruleset) {
    origin = {};
    const size_t end = record.find('\n');
    const size_t prefix = std::strlen(kOriginPrefix);
    if (end == std::string::npos || record.compare(0, prefix, kOriginPrefix) != 0) return false;
    const std::string line = record.substr(prefix, end - prefix);
    const size_t netns = line.find(" netns "), generation = line.find(" generation ");
    if (netns == std::string::npos || generation == std::string::npos || generation < netns) return false;
    origin.boot = line.substr(0, netns);
    // 7 and 12 are the lengths of " netns " and " generation "; the number conversion stops by
    // itself at the space after the inode.
    origin.netns = std::strtoull(line.c_str() + netns + 7, nullptr, 10);
    const char *value = line.c_str() + generation + 12;
    char *stop = nullptr;
    const unsigned long number = std::strtoul(value, &stop, 10);
    // " tables DIGEST counts SET=N,...": what the tables were then.
    constexpr char kTables[] = " tables ", kCounts[] = " counts ";
    if (stop != value && std::strncmp(stop, kTables, sizeof kTables - 1) == 0) {
        const char *digest = stop + sizeof kTables - 1, *counts = std::strstr(digest, kCounts);
        if (counts) {
            origin.tables.assign(digest, counts);
            origin.counts = counts + sizeof kCounts - 1;
        }
        // The digest and counts have been taken, so `stop` moves to the end of the line for the
        // test below. Other text after the number leaves the origin unknown.
        stop += std::strlen(stop);
    }
    // "unknown" holds no digits, so `stop` stays at `value` and known becomes false. The function
    // still returns true, since the ruleset text can be read without a usable generation.
    origin.known = stop != value && *stop == '\0' && number <= 0xffffffffu;
    origin.generation = static_cast<uint32_t>(number);
    ruleset = record.substr(end + 1);
    return true;
}

}  // namespace sysconfig
