/*
 * Builds, from a get hook's name and reply, an object whose produce() writes that reply again from
 * memory. referenceFor looks the name up in a table: a hit reads header values and entries from
 * the store and hands them to a ListReference with one formatter for the header and one for the
 * lines; other replies are parsed and kept as a tree by JsonReference. Store reads and parsing
 * happen while the object is made, so a list hook needs the store open at that point, and later
 * store changes do not show in its text.
 */
#include "bench/references.h"

#include "bench/host.h"
#include "module/frame.h"
#include "rules/ip_port_filter.h"
#include "rules/mac_filter.h"
#include "rules/port_forward.h"
#include "rules/url_filter.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace benchref {
namespace {

// ---- List text -------------------------------------------------------------

// A list text whose header values and entries are held in memory. produce()
// writes the same bytes as the hook and nothing more: the header line, the
// entry lines until the 4096 bytes are full (a line that would add nothing
// is not formatted), the closing.
// The header's values, read once when the reference is made.
struct HeaderValues {
    int a = 0, b = 0;
    char text[frame::escapedSize(31)] = "";
    frame::LanTexts lan{};
};

// Here a and b are store ids, while the fields of the same names hold the values read from them.
// An id of 0 for b means the list has no second setting, and its value stays 0.
HeaderValues readHeader(int a, int b) {
    HeaderValues out;
    out.a = frame::readInt(a);
    out.b = b ? frame::readInt(b) : 0;
    out.lan = frame::readLan();
    // 31 characters and the terminator, which is what HeaderValues::text is sized to hold once
    // escaped.
    char ruid[32];
    frame::readText(store::kRuid, ruid, sizeof ruid);
    frame::escapeJson(ruid, out.text, sizeof out.text);
    return out;
}

// The two function pointers carry what differs between lists; the loop, the numbering from 1 and
// the closing are shared. Entry lines start with a comma because the header is always the array's
// first element.
template <class Entry>
class ListReference : public Reference {
public:
    using Header = void (*)(frame::ListText &list, const HeaderValues &values);
    using Line = void (*)(frame::ListText &list, int index, const Entry &entry);

    ListReference(HeaderValues values, Header header, Line line, std::vector<Entry> entries,
                  bool closeOnLastLine = false)
        : values_(values), header_(header), line_(line), entries_(std::move(entries)),
          closeOnLastLine_(closeOnLastLine) {}

    const char *produce() override {
        // Starts each call from an empty text by constructing over the previous object. The old
        // object's destructor does not run, so this holds only while ListText owns no resource.
        new (&list_) frame::ListText();
        header_(list_, values_);
        for (size_t i = 0; i < entries_.size() && !list_.full(); ++i)
            line_(list_, static_cast<int>(i + 1), entries_[i]);
        const size_t n = list_.length();
        // With closeOnLastLine the bracket follows the last entry directly, "}]" instead of
        // "}\n]". Without entries the header's newline stays. The test on n keeps n - 1 from
        // wrapping, and a text cut short of its newline loses nothing.
        if (closeOnLastLine_ && !entries_.empty() && n > 0 && list_.text()[n - 1] == '\n') list_.dropLast();
        list_.append("]");
        return list_.text();
    }

private:
    HeaderValues values_;
    Header header_;
    Line line_;
    std::vector<Entry> entries_;
    bool closeOnLastLine_;
    frame::ListText list_;
};

// Table indexes run from 1 to count inclusive. A record that cannot be read is skipped and the
// list numbers close up: if record 2 of 3 fails, record 3 is listed as idx 2 with delRule1.
template <class Record>
std::vector<Record> recordsOf(store::Table table) {
    std::vector<Record> out;
    const int count = frame::addressableCount(table);
    for (int i = 1; i <= count; ++i) {
        Record record;
        if (frame::readEntry(table, i, record)) out.push_back(record);
    }
    return out;
}

// "----" for no address, as the rule listings show it.
void addressOrDashes(const uint8_t addr[4], char (&out)[16]) {
    // The dashes go in first and are overwritten only when the address is not all zero.
    std::strcpy(out, "----");
    if (!frame::isZeroIpv4(addr)) frame::ipv4Text(addr, out, sizeof out);
}

void ipPortLine(frame::ListText &list, int index, const IpPortFilterEntry &rule) {
    char ip[16], ports[20], note[frame::escapedSize(sizeof rule.comment)];
    addressOrDashes(rule.ipAddr, ip);
    const unsigned from = rule.portFrom, to = rule.portTo;
    // A single port prints alone: 80 to 80 gives "80", 80 to 90 gives "80-90". In the first case
    // the spare argument is ignored, which printf allows.
    std::snprintf(ports, sizeof ports, from == to ? "%u" : "%u-%u", from, to);
    frame::listedComment(rule.comment, sizeof rule.comment, note, sizeof note);
    list.append(",{\"idx\":\"%d\",\"ip\":\"%s\",\"proto\":\"%s\",\"portRange\":\"%s\",\"comment\":\"%s\","
                "\"delRuleName\":\"delRule%d\"}\n",
                index, ip, frame::protocolName(rule.protocol), ports, note, index - 1);
}

void macLine(frame::ListText &list, int index, const MacFilterEntry &rule) {
    char mac[32], note[frame::escapedSize(sizeof rule.comment)];
    frame::macText(rule.macAddr, mac, sizeof mac);
    frame::listedComment(rule.comment, sizeof rule.comment, note, sizeof note);
    list.append(",{\"idx\":\"%d\",\"mac\":\"%s\",\"comment\":\"%s\",\"delRuleName\":\"delRule%d\"}\n", index, mac, note,
                index - 1);
}

// Unlike the two filter lists, the comment is escaped as stored, without listedComment. The
// bounded copy has one byte more than the field, leaving room for a terminator when the comment
// fills it.
void forwardLine(frame::ListText &list, int index, const PortForwardEntry &rule) {
    char ip[16], bounded[sizeof rule.comment + 1], note[frame::escapedSize(sizeof rule.comment)];
    addressOrDashes(rule.ipAddress, ip);
    frame::copyText(bounded, sizeof bounded, rule.comment);
    frame::escapeJson(bounded, note, sizeof note);
    list.append(",{\"idx\":\"%d\",\"ip\":\"%s\",\"proto\":\"%s\",\"wanPortFrom\":\"%d\",\"wanPortTo\":\"%d\","
                "\"lanPortFrom\":\"%d\",\"lanPortTo\":\"%d\",\"comment\":\"%s\",\"delRuleName\":\"delRule%d\"}\n",
                index, ip, frame::protocolName(rule.protocol), rule.wanPortFrom, rule.wanPortTo, rule.lanPortFrom,
                rule.lanPortTo, note, index - 1);
}

// Takes the same records as forwardLine but shows only the two starting ports, so the index goes
// unused.
void remoteLine(frame::ListText &list, int, const PortForwardEntry &rule) {
    list.append(",{\"wanPortFrom\":\"%d\",\"lanPortFrom\":\"%d\"}\n", rule.wanPortFrom, rule.lanPortFrom);
}

// A URL table entry as listed: its text shown raw (URL filter) or in the
// display form of the module's format_trans (parental).
using ShowRule = void (*)(char *ruleText, char *out128);

void showRaw(char *ruleText, char *out128) { frame::copyText(out128, 128, ruleText); }

// The parameter is the address of a ShowRule variable, not a function: a template argument must be
// known at compile time, while format_trans is looked up at run time. The variable is read on each
// line, so it must be set before produce() runs.
template <ShowRule *show>
void urlLine(frame::ListText &list, int index, const UrlFilterEntry &rule) {
    // ShowRule takes a writable text, hence the local copy of the rule. The output size of 128 is
    // part of its contract, and zeroing makes the result an empty string if nothing is written.
    char text[urlrule::kRuleTextSize + 1], shown[128] = {}, json[frame::escapedSize(127)];
    frame::copyText(text, sizeof text, urlrule::ruleText(rule));
    (*show)(text, shown);
    frame::escapeJson(shown, json, sizeof json);
    list.append(",{\"idx\":\"%d\",\"url\":\"%s\",\"delRuleName\":\"delRule%d\"}\n", index, json, index - 1);
}

ShowRule gRaw = showRaw;
ShowRule gFormatTrans = nullptr;

// A MAC QoS item as the list shows it, its number among the items of its
// priority already counted.
struct MacQosItem {
    char mac[24];
    const char *priority;
    int number;
};

// The idx counts within a priority, but the delete name follows the position in the whole list, so
// the two can differ.
void macQosLine(frame::ListText &list, int position, const MacQosItem &item) {
    char mac[frame::escapedSize(23)];
    frame::escapeJson(item.mac, mac, sizeof mac);
    list.append(",{\"idx\":\"%d\",\"mac\":\"%s\",\"priority\":\"%s\",\"delRuleName\":\"delRule%d\"}\n", item.number,
                mac, item.priority, position - 1);
}

// Splits text of the form "mac#priority;mac#priority". For "A#1;B#2;C#1" the items are high 1,
// ultra 1 and high 2, and C is then listed with idx 2 and delRule2.
std::vector<MacQosItem> macQosItems() {
    char stored[256];
    frame::readText(store::kMacQosList, stored, sizeof stored);
    std::vector<MacQosItem> items;
    int counted[2] = {0, 0};
    // strtok writes into stored and skips empty items, so doubled or trailing semicolons add no
    // entry.
    for (char *item = std::strtok(stored, ";"); item; item = std::strtok(nullptr, ";")) {
        MacQosItem out{};
        char *hash = std::strchr(item, '#');
        const int priority = hash ? std::atoi(hash + 1) : 0;
        // Ends the item at the mark so that only the part before it is copied as the address.
        if (hash) *hash = '\0';
        frame::copyText(out.mac, sizeof out.mac, item);
        out.priority = priority == 1 ? "high" : priority == 2 ? "ultra" : "";
        // A missing or other priority gets an empty label and number 0, and moves neither counter.
        out.number = priority == 1 || priority == 2 ? ++counted[priority - 1] : 0;
        items.push_back(out);
    }
    return items;
}

void enableHeader(frame::ListText &list, const HeaderValues &v) { list.append("[{\"enable\":\"%d\"}\n", v.a); }

void ipPortHeader(frame::ListText &list, const HeaderValues &v) {
    list.append("[{\"enable\":\"%d\",\"lanNetmask\":\"%s\",\"lanIp\":\"%s\"}\n", v.a, v.lan.netmask, v.lan.ip);
}

void forwardHeader(frame::ListText &list, const HeaderValues &v) {
    list.append("[{\"enable\":\"%d\",\"lanNetmask\":\"%s\",\"lanIp\":\"%s\",\"remoteCfg\":\"%d\"}\n", v.a,
                v.lan.netmask, v.lan.ip, v.b);
}

void remoteHeader(frame::ListText &list, const HeaderValues &v) {
    list.append("[{\"remoteEnabled\":\"%d\",\"port\":\"%d\",\"ruid\":\"%s\"}\n", v.a, v.b, v.text);
}

// ---- cJSON -------------------------------------------------------------------

// A cJSON reply printed from a tree already built (the hook's reply parsed
// once), with cJSON's fastest call that gives the same bytes: formatted
// printing into a buffer allocated once, so neither the tree's allocations
// nor the growth of the text are counted.
class JsonReference : public Reference {
public:
    // Takes ownership of root. The buffer is sized from the reply's length, 1000 bytes giving
    // 1064, and size_ must stay declared before text_ because the allocation uses it.
    JsonReference(cJSON *root, size_t replyLength)
        : root_(root), size_(replyLength + kSlack), text_(static_cast<char *>(std::malloc(size_))) {}
    ~JsonReference() override {
        cJSON_Delete(root_);
        std::free(text_);
    }

    const char *produce() override {
        // The last argument asks for formatted output. A failed allocation or a text that does not
        // fit gives an empty string, not a null pointer.
        if (!text_ || !cJSON_PrintPreallocated(root_, text_, static_cast<int>(size_), 1)) return "";
        return text_;
    }

private:
    // cJSON asks for a few bytes more than the text takes.
    static constexpr size_t kSlack = 64;
    cJSON *root_;
    size_t size_;
    char *text_;
};

// ---- Which reference serves which hook ----------------------------------------

using Make = std::unique_ptr<Reference> (*)();

template <class Record>
std::unique_ptr<Reference> list(HeaderValues values, typename ListReference<Record>::Header header,
                                typename ListReference<Record>::Line line, store::Table table,
                                bool closeOnLastLine = false) {
    // The table is read here, before produce() is first called.
    return std::make_unique<ListReference<Record>>(values, header, line, recordsOf<Record>(table), closeOnLastLine);
}

struct ListHook {
    const char *hook;
    Make make;
};

// A hook without a row here takes the cJSON route in referenceFor.
const ListHook kListHooks[] = {
    {"getIpPortFilterRules",
     [] {
         return list<IpPortFilterEntry>(readHeader(store::kIpPortFilterEnabled, 0), ipPortHeader, ipPortLine,
                                        store::kIpPortFilter);
     }},
    {"getMacFilterRules",
     [] {
         return list<MacFilterEntry>(readHeader(store::kMacFilterEnabled, 0), enableHeader, macLine,
                                     store::kMacFilter);
     }},
    {"getPortForwardRules",
     [] {
         return list<PortForwardEntry>(readHeader(store::kPortForwardEnabled, store::kRemotePort), forwardHeader,
                                       forwardLine, store::kPortForward);
     }},
    {"getRemoteCfg",
     [] {
         // Reads the port forward table again, with its own header and shorter lines.
         return list<PortForwardEntry>(readHeader(store::kRemoteEnabled, store::kRemotePort), remoteHeader,
                                       remoteLine, store::kPortForward);
     }},
    {"getUrlFilterRules",
     [] {
         return list<UrlFilterEntry>(readHeader(store::kUrlFilterEnabled, 0), enableHeader, urlLine<&gRaw>,
                                     store::kUrlFilter);
     }},
    {"getParentalRules",
     [] {
         // The cast is unchecked, so ShowRule has to match the signature of format_trans. The
         // lookup comes before any line can be written through gFormatTrans.
         gFormatTrans = reinterpret_cast<ShowRule>(benchhost::moduleSymbol("format_trans"));
         return list<UrlFilterEntry>(readHeader(store::kUrlFilterEnabled, 0), enableHeader, urlLine<&gFormatTrans>,
                                     store::kUrlFilter, true);
     }},
    {"getMacQosRules",
     []() -> std::unique_ptr<Reference> {
         // These items come from one text setting, not a table, so list() does not apply. The
         // lambda spells out its return type because Make needs the base pointer and make_unique
         // gives the derived one.
         return std::make_unique<ListReference<MacQosItem>>(readHeader(store::kMacQosEnabled, 0), enableHeader,
                                                            macQosLine, macQosItems());
     }},
};

}  // namespace

std::unique_ptr<Reference> referenceFor(const std::string &hook, const std::string &reply) {
    for (const ListHook &h : kListHooks)
        if (hook == h.hook) return h.make();
    // Reached only for hooks outside the table; for list hooks the reply is ignored. The parsed
    // tree passes to JsonReference, which deletes it.
    cJSON *parsed = cJSON_Parse(reply.c_str());
    if (!parsed) return nullptr;
    return std::make_unique<JsonReference>(parsed, reply.size());
}

}  // namespace benchref
