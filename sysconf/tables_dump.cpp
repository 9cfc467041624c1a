/*
 * Asks the kernel over a netlink socket for chains, rules and sets, and turns those of our tables
 * into text that can be compared or hashed. dumpOurTables puts one dumpOnce between two reads of
 * the nf_tables generation; dumpOnce sends its requests one after another through dump(), whose
 * callback splits each message with attributesOf and writes it with line(). The requests share a
 * socket, a sequence number and a receive buffer, so a dump must not be started from another's
 * callback: set names are collected first and their elements asked for afterwards. movedCounts and
 * tablesDigest work on the texts alone.
 */
#include "sysconf/tables_dump.h"

#include "sysconf/ruleset_origin.h"
#include "sysconf/text_format.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <vector>

namespace sysconfig {
namespace {

// Matched by whole name, so "webcfg" does not also take in "webcfg_dns". Objects of other tables
// are dropped in the callbacks, after the kernel has sent them.
constexpr const char *kOurTables[] = {"webcfg", "webcfg_dns", "webcfg_qos"};
constexpr const char *kCountedTable = "webcfg";

// The value is a view into the receive buffer, not a copy: it holds only until the next recv
// overwrites that buffer.
struct Attribute {
    uint16_t type = 0;
    std::string_view value;
};

// The top-level attributes of one nf_tables message.
std::vector<Attribute> attributesOf(const nlmsghdr *message) {
    std::vector<Attribute> out;
    // The attributes start after the 16-byte netlink header and the 4-byte nfgenmsg, so at offset
    // 20.
    const size_t header = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(nfgenmsg)));
    size_t at = header;
    while (at + sizeof(nlattr) <= message->nlmsg_len) {
        const auto *attribute = reinterpret_cast<const nlattr *>(reinterpret_cast<const char *>(message) + at);
        // A length below the attribute header's own 4 bytes could keep the loop from advancing,
        // and one past the message's end would read beyond it. Either ends the walk with what was
        // gathered so far.
        if (attribute->nla_len < NLA_HDRLEN || at + attribute->nla_len > message->nlmsg_len) break;
        // The mask takes off the nested and byte-order flags in the type's top bits, so that it
        // compares equal to the plain NFTA_ constants.
        out.push_back({static_cast<uint16_t>(attribute->nla_type & NLA_TYPE_MASK),
                       std::string_view(reinterpret_cast<const char *>(attribute) + NLA_HDRLEN,
                                        attribute->nla_len - NLA_HDRLEN)});
        // The length leaves out the padding: after an attribute of 11 bytes the next one starts 12
        // bytes on.
        at += NLA_ALIGN(attribute->nla_len);
    }
    return out;
}

// A netlink string brings its closing NUL inside the value. It is cut off here so that the text
// compares equal to a table name; a value without a NUL is taken whole.
std::string_view stringOf(std::string_view value) {
    const size_t end = value.find('\0');
    return end == std::string_view::npos ? value : value.substr(0, end);
}

void appendHex(std::string &out, std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    for (const char c : bytes) {
        // Without the cast a byte from 0x80 up would give a negative index where char is signed.
        // 0xa3 becomes "a3".
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 15];
    }
}

bool ours(std::string_view table) {
    for (const char *name : kOurTables)
        if (table == name) return true;
    return false;
}

// One dump request: its messages, each handed to `each`. False, with why,
// when the kernel refused it, a reply was cut, or the dump was interrupted
// by a change (NLM_F_DUMP_INTR).
// Shared by every dump, whichever callback it has: one sequence, so that a
// late answer to an earlier dump on the same socket is never taken for the
// current one's, and one receive buffer rather than 64 KiB for each kind.
uint32_t gDumpSequence = 1000;
// Message headers are read in place from the start of this buffer, hence the alignment.
alignas(nlmsghdr) char gDumpBuffer[1 << 16];

// The attributes go into the request as they are, so they must already be encoded and padded as
// stringAttribute does it. An empty string asks for every object of that type in the family.
template <class Each>
bool dump(int fd, uint16_t type, const std::string &attributes, Each each, std::string &why) {
    uint32_t &sequence = gDumpSequence;
    char *const buffer = gDumpBuffer;
    std::string request(NLMSG_ALIGN(NLMSG_LENGTH(sizeof(nfgenmsg))), '\0');
    request += attributes;
    // Taken only after the attributes were appended, since appending may move the string's
    // storage, and the length below has to cover them.
    auto *header = reinterpret_cast<nlmsghdr *>(request.data());
    header->nlmsg_len = static_cast<uint32_t>(request.size());
    // nfnetlink carries the subsystem in the high byte of the type and the message number in the
    // low byte.
    header->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = ++sequence;
    auto *body = reinterpret_cast<nfgenmsg *>(request.data() + NLMSG_HDRLEN);
    // Limits the answer to the inet family, so the names in kOurTables mean inet tables only.
    body->nfgen_family = NFPROTO_INET;
    body->version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        why = std::string("netlink: ") + std::strerror(errno);
        return false;
    }
    // A dump may come in several datagrams with several messages in each. Only NLMSG_DONE marks
    // its end, so the loop receives until that or an error.
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof gDumpBuffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            why = std::string("netlink: ") + (got < 0 ? std::strerror(errno) : "the kernel closed the dump");
            return false;
        }
        size_t left = static_cast<size_t>(got);
        for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
            // Looked at before NLMSG_DONE, because the closing message can carry this flag too and
            // such a dump must not pass as complete.
            if (message->nlmsg_flags & NLM_F_DUMP_INTR) {
                why = "our tables changed while they were dumped";
                return false;
            }
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
                // The kernel sends the error as a negative errno value, and strerror wants the
                // positive one.
                why = std::string("netlink: ") + std::strerror(-error->error);
                return false;
            }
            each(message);
        }
    }
}

// Encodes one attribute: its length counts the NUL but not the padding, which stays zero. "webcfg"
// takes 7 bytes with its NUL, so nla_len is 11 and the returned string is 12 bytes long. Because
// of the padding, two results can simply be joined with +.
std::string stringAttribute(uint16_t type, const char *value) {
    const size_t length = std::strlen(value) + 1;
    std::string out(NLA_ALIGN(NLA_HDRLEN + length), '\0');
    auto *attribute = reinterpret_cast<nlattr *>(out.data());
    attribute->nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
    attribute->nla_type = type;
    std::memcpy(out.data() + NLA_HDRLEN, value, length);
    return out;
}

// The listed attributes of a message of one of our tables, as a line:
// what it is, its table, then each attribute asked for in hex.
void line(std::string &out, const char *what, const std::vector<Attribute> &attributes, uint16_t tableType,
          std::initializer_list<uint16_t> kept) {
    append(out, {what});
    for (const Attribute &a : attributes)
        if (a.type == tableType) append(out, {" ", stringOf(a.value)});
    // Attributes are written in the order of kept, not in the order they arrived, and an absent
    // one leaves nothing. A chain named "in" shows as 3=696e00: the attribute's number, then its
    // bytes with the NUL.
    for (const uint16_t type : kept)
        for (const Attribute &a : attributes)
            if (a.type == type) {
                append(out, {" ", std::to_string(type), "="});
                appendHex(out, a.value);
            }
    out += '\n';
}

// Empty when the message names no table, which ours() then turns down.
std::string_view tableOf(const std::vector<Attribute> &attributes, uint16_t tableType) {
    for (const Attribute &a : attributes)
        if (a.type == tableType) return stringOf(a.value);
    return {};
}

// The flags travel in network byte order. A set without the attribute reads as 0 and is therefore
// treated as a named set, not an anonymous one.
uint32_t flagsOf(const std::vector<Attribute> &attributes) {
    for (const Attribute &a : attributes)
        if (a.type == NFTA_SET_FLAGS && a.value.size() == 4) {
            uint32_t flags;
            std::memcpy(&flags, a.value.data(), 4);
            return ntohl(flags);
        }
    return 0;
}

// The flags of one element (NFTA_SET_ELEM_FLAGS among its attributes).
uint32_t elementFlags(std::string_view attributes) {
    // The same walk as in attributesOf, but inside one nested element: offsets start at 0 and the
    // view's size is the bound. An element without flags gives 0 and is counted as an ordinary
    // one.
    size_t at = 0;
    while (at + NLA_HDRLEN <= attributes.size()) {
        const auto *attribute = reinterpret_cast<const nlattr *>(attributes.data() + at);
        if (attribute->nla_len < NLA_HDRLEN || at + attribute->nla_len > attributes.size()) break;
        if ((attribute->nla_type & NLA_TYPE_MASK) == NFTA_SET_ELEM_FLAGS && attribute->nla_len >= NLA_HDRLEN + 4) {
            uint32_t flags;
            std::memcpy(&flags, attributes.data() + at + NLA_HDRLEN, 4);
            return ntohl(flags);
        }
        at += NLA_ALIGN(attribute->nla_len);
    }
    return 0;
}

// How many elements one set of table inet webcfg holds, as written.
bool countElements(int fd, const std::string &set, size_t &count, std::string &why) {
    count = 0;
    const std::string attributes =
        stringAttribute(NFTA_SET_ELEM_LIST_TABLE, kCountedTable) + stringAttribute(NFTA_SET_ELEM_LIST_SET, set.c_str());
    return dump(
        fd, NFT_MSG_GETSETELEM, attributes,
        [&](const nlmsghdr *message) {
            // A large set is spread over several messages, so count keeps growing from one call of
            // this callback to the next.
            for (const Attribute &a : attributesOf(message)) {
                if (a.type != NFTA_SET_ELEM_LIST_ELEMENTS) continue;
                size_t at = 0;
                while (at + NLA_HDRLEN <= a.value.size()) {
                    // Each entry of the list is itself an attribute, wrapped around the attributes
                    // of one element.
                    const auto *element = reinterpret_cast<const nlattr *>(a.value.data() + at);
                    if (element->nla_len < NLA_HDRLEN || at + element->nla_len > a.value.size()) break;
                    if (!(elementFlags(std::string_view(a.value.data() + at + NLA_HDRLEN, element->nla_len - NLA_HDRLEN)) &
                          NFT_SET_ELEM_INTERVAL_END))
                        ++count;
                    at += NLA_ALIGN(element->nla_len);
                }
            }
        },
        why);
}

bool dumpOnce(int fd, TablesDump &out, std::string &why) {
    std::string &text = out.structure;
    // A second attempt writes into the same object, so whatever the first one left has to go.
    text.clear();
    out.counts.clear();
    std::vector<std::string> countedSets;
    // The chain of && stops at the first dump that fails and leaves its reason in why. The order
    // of the dumps is also the order of the text, so changing it would change every digest.
    const bool listed =
        dump(
            fd, NFT_MSG_GETCHAIN, "",
            [&](const nlmsghdr *message) {
                const std::vector<Attribute> a = attributesOf(message);
                if (ours(tableOf(a, NFTA_CHAIN_TABLE)))
                    line(text, "chain", a, NFTA_CHAIN_TABLE,
                         {NFTA_CHAIN_HANDLE, NFTA_CHAIN_NAME, NFTA_CHAIN_HOOK, NFTA_CHAIN_POLICY, NFTA_CHAIN_TYPE,
                          NFTA_CHAIN_FLAGS});
            },
            why) &&
        dump(
            fd, NFT_MSG_GETRULE, "",
            [&](const nlmsghdr *message) {
                const std::vector<Attribute> a = attributesOf(message);
                if (ours(tableOf(a, NFTA_RULE_TABLE))) line(text, "rule", a, NFTA_RULE_TABLE, {NFTA_RULE_CHAIN, NFTA_RULE_HANDLE});
            },
            why) &&
        dump(
            fd, NFT_MSG_GETSET, "",
            [&](const nlmsghdr *message) {
                const std::vector<Attribute> a = attributesOf(message);
                const std::string_view table = tableOf(a, NFTA_SET_TABLE);
                // A rule's anonymous sets come and go with it.
                if (!ours(table) || (flagsOf(a) & NFT_SET_ANONYMOUS)) return;
                line(text, "set", a, NFTA_SET_TABLE,
                     {NFTA_SET_HANDLE, NFTA_SET_NAME, NFTA_SET_FLAGS, NFTA_SET_KEY_TYPE, NFTA_SET_KEY_LEN,
                      NFTA_SET_DATA_TYPE, NFTA_SET_DATA_LEN});
                // The names are copied into strings because the element dumps that follow reuse
                // the buffer they lie in.
                if (table == kCountedTable)
                    for (const Attribute &name : a)
                        if (name.type == NFTA_SET_NAME) countedSets.emplace_back(stringOf(name.value));
            },
            why);
    if (!listed) return false;
    for (const std::string &set : countedSets) {
        size_t count = 0;
        if (!countElements(fd, set, count, why)) return false;
        // The comma goes before every entry but the first; movedCounts relies on an entry starting
        // either at the text's start or right after a comma.
        append(out.counts, {out.counts.empty() ? "" : ",", set, "=", std::to_string(count)});
    }
    return true;
}

}  // namespace

bool dumpOurTables(TablesDump &dump, std::string &why) {
    const int fd = netfilterQuerySocket(why);
    if (fd < 0) return false;
    // Consistent when nothing committed between the generations read
    // before and after it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t before = 0, after = 0;
        // Both reads lie outside the dumps: with 41 before and 42 after, a commit fell in between
        // and the text may mix two states. A step that fails uses up an attempt in the same way,
        // and why keeps the last reason.
        if (!nftGeneration(before, why) || !dumpOnce(fd, dump, why) || !nftGeneration(after, why)) continue;
        if (before == after) {
            dump.generation = after;
            // A failed first attempt may have left its reason here.
            why.clear();
            return true;
        }
        why = "our tables changed while they were dumped";
    }
    return false;
}

// Works in place, one set after another. When a later set fails, the earlier moves stay applied,
// so the text holds good only after true.
bool movedCounts(std::string &counts, const std::vector<std::pair<std::string, long>> &moves) {
    for (const auto &[set, by] : moves) {
        const std::string key = set + "=";
        size_t at = 0;
        // Compares only where an entry begins. In "wlan=5,lan=3" the key "lan=" is tried at 0,
        // then at 7 where it matches, and never inside "wlan=".
        while (at < counts.size() && counts.compare(at, key.size(), key) != 0) {
            at = counts.find(',', at);
            at = at == std::string::npos ? counts.size() : at + 1;
        }
        if (at >= counts.size()) return false;
        // The last entry has no comma after it, and min turns that npos into the text's end. In
        // "a=4,b=12" with b moved by -2, value is 6 and end is 8, and "12" becomes "10".
        const size_t value = at + key.size(), end = std::min(counts.find(',', value), counts.size());
        const long now = std::strtol(counts.c_str() + value, nullptr, 10) + by;
        // Losing more elements than were counted means that the counts and the moves do not belong
        // together.
        if (now < 0) return false;
        counts.replace(value, end - value, std::to_string(now));
    }
    return true;
}

std::string tablesDigest(const std::string &structure) {
    // The byte is mixed in before the multiplication, as FNV-1a has it, and the product wraps at
    // 64 bits. An empty structure gives the start value itself, cbf29ce484222325. Another constant
    // or order would no longer match digests already recorded.
    uint64_t hash = 14695981039346656037ull;
    for (const char c : structure) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char digits[17];
    // Padded with zeros to 16 digits, so that digests have one length; the 17th byte is for the
    // NUL.
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

}  // namespace sysconfig
