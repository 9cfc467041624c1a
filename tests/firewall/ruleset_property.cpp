// Whatever the store holds, the ruleset loads: random configurations (every
// table up to full with random records, random switches and settings, the
// values users mistype such as a link speed in bit/s or -1 and a full
// shifted port range, random clocks and time zones) are rendered and checked
// by nftables itself in a network namespace of this process. Every 97th
// round goes through a real store file first.
//
//   firewall_ruleset_property [--rounds N] [--seconds S] [--seed X] [--workers W] [--incremental C]
//
// With --incremental, each round instead applies a random full store and
// then C random changes one by one through `sysconf firewall`'s own apply
// (elements where only they differ), and after every change compares what
// the kernel holds with a full load of the same store in a second
// namespace: every table, chain, rule, set and element alike, handles and
// counts left out.
//
// W processes (each in a namespace of its own, seeds X, X+1, ...) each stop
// after N rounds or S seconds, whichever comes first; nftables' checks wait
// on the kernel more than they compute. A refused ruleset is kept in
// $TMPDIR/ruleset-property-*/refused-<seed>-<round>.nft and fails the run.
#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "store/apmib_store.h"
#include "config/apply_status.h"
#include "sysconf/config_snapshot.h"
#include "sysconf/firewall_command.h"
#include "sysconf/nft_runner.h"
#include "sysconf/resolver.h"
#include "sysconf/resolver_rules.h"
#include "sysconf/ruleset.h"
#include "sysconf/shaper.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Random = std::mt19937_64;
using sysconfig::FirewallConfig;

// A number from 0 to n - 1, or 0 without a draw when n is 0, which would otherwise divide by zero.
// All randomness comes from the one generator passed along, so adding, removing or reordering a
// draw changes everything a seed produces after it.
uint64_t below(Random &random, uint64_t n) { return n ? random() % n : 0; }
// True for percent of the 100 possible draws: with 30, for 0 to 29.
bool chance(Random &random, int percent) { return below(random, 100) < static_cast<uint64_t>(percent); }

// Table sizes: mostly small, sometimes full.
size_t tableSize(Random &random) {
    // Six times in ten 0 to 8 records, three times in ten 0 to 64, and otherwise a full table of
    // 255.
    const uint64_t pick = below(random, 10);
    if (pick < 6) return below(random, 9);
    if (pick < 9) return below(random, 65);
    return 255;
}

// Fills a whole record with noise. The builders below then overwrite only the fields they care
// about, and the rest stays random, text without a terminating zero included. It writes raw bytes,
// so Record must be a plain struct.
template <class Record>
Record randomBytes(Random &random) {
    Record record;
    auto *bytes = reinterpret_cast<unsigned char *>(&record);
    for (size_t i = 0; i < sizeof record; ++i) bytes[i] = static_cast<unsigned char>(random());
    return record;
}

// Values people type and values nobody would: the edges of each field.
uint16_t port(Random &random) {
    static const uint16_t kEdges[] = {0, 1, 2, 80, 1023, 1024, 65534, 65535};
    // The 8 has to match the number of edges above.
    return chance(random, 30) ? kEdges[below(random, 8)] : static_cast<uint16_t>(random());
}

int switchValue(Random &random) {
    static const int kValues[] = {0, 1, 2, -1, 7, 1000000000};
    // Mostly a real 0 or 1. The list holds those two as well, so a value that is neither comes up
    // in about one draw in ten.
    return chance(random, 85) ? static_cast<int>(below(random, 2)) : kValues[below(random, 6)];
}

int rate(Random &random) {
    // The last value is written as a subtraction because 2147483648 does not fit an int and so
    // cannot simply be negated.
    static const int kValues[] = {0, 1, 64, 100000, 10000000, 10000001, 1000000000, -1, 2147483647, -2147483647 - 1};
    return chance(random, 50) ? kValues[below(random, 10)] : static_cast<int>(random());
}

void address(Random &random, uint8_t out[4]) {
    const uint64_t pick = below(random, 10);
    if (pick < 2) {
        std::memset(out, 0, 4);
    } else if (pick < 8) {
        const uint8_t lan[4] = {192, 168, 1, static_cast<uint8_t>(random())};
        std::memcpy(out, lan, 4);
    } else {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(random());
    }
}

void text(Random &random, char *out, size_t size) {
    static const char *const kTexts[] = {"", "1", "1,2,3", "7", "1,7", "8", "1,,2", "0:00", "23:59", "8:30",
                                         "24:00", "12:60", "ab", "1,", "12:5"};
    // Days and times come from one list, so a day field can get a time and the other way round.
    // snprintf cuts the text to the field and terminates it.
    std::snprintf(out, size, "%s", kTexts[below(random, sizeof kTexts / sizeof kTexts[0])]);
}

PortForwardEntry portForward(Random &random) {
    auto e = randomBytes<PortForwardEntry>(random);
    address(random, e.ipAddress);
    e.wanPortFrom = port(random);
    // A range of 1 to 300 ports seven times in ten. The cast lets it wrap: 65500 + 100 becomes 64,
    // so the end can fall below the start.
    e.wanPortTo = chance(random, 70) ? static_cast<uint16_t>(e.wanPortFrom + below(random, 300)) : port(random);
    // 0 in 40% of the records, the WAN port itself in 30% and a port of its own in 30%.
    e.lanPortFrom = chance(random, 40) ? 0 : chance(random, 50) ? e.wanPortFrom : port(random);
    // The full range shifted by one, which has to come after the draws above to replace them. In
    // other records lanPortTo keeps its random bytes.
    if (chance(random, 10)) e.wanPortFrom = 1, e.wanPortTo = 65535, e.lanPortFrom = 2, e.lanPortTo = 65535;
    e.protocol = chance(random, 90) ? static_cast<uint8_t>(1 + below(random, 3)) : static_cast<uint8_t>(random());
    return e;
}

IpPortFilterEntry ipPortFilter(Random &random) {
    auto e = randomBytes<IpPortFilterEntry>(random);
    address(random, e.ipAddr);
    e.protocol = chance(random, 90) ? static_cast<uint8_t>(1 + below(random, 3)) : static_cast<uint8_t>(random());
    e.portFrom = port(random);
    // Half the rules name a single port. The others draw both ends separately, so the range is
    // often reversed.
    e.portTo = chance(random, 50) ? e.portFrom : port(random);
    e.comment[0] = chance(random, 80) ? '1' : static_cast<char>(random());
    return e;
}

MacFilterEntry macFilter(Random &random) {
    auto e = randomBytes<MacFilterEntry>(random);
    if (chance(random, 10)) std::memset(e.macAddr, 0, 6);
    e.comment[0] = chance(random, 80) ? '1' : static_cast<char>(random());
    return e;
}

IpQosEntry ipQos(Random &random) {
    auto e = randomBytes<IpQosEntry>(random);
    address(random, e.ipStart);
    address(random, e.ipEnd);
    // A negative rate becomes a huge one in the cast: -1 turns into 4294967295.
    e.upBandwidth = chance(random, 50) ? static_cast<uint32_t>(rate(random)) : static_cast<uint32_t>(random());
    e.dwBandwidth = chance(random, 50) ? static_cast<uint32_t>(rate(random)) : static_cast<uint32_t>(random());
    return e;
}

// A schedule for a rule of the tables, or one for no rule at all.
ScheduleEntry schedule(Random &random, const FirewallConfig &c) {
    auto e = randomBytes<ScheduleEntry>(random);
    const uint64_t pick = below(random, 3);
    // When the draw is 2, or the chosen table is empty, the key stays random and hardly ever fits
    // a rule.
    if (pick == 0 && !c.ipPortFilters.empty()) {
        // Copies the start of a filter record over the start of the schedule, so that it names
        // that rule. This needs both structs to begin with the same nine bytes of fields.
        std::memcpy(&e, &c.ipPortFilters[below(random, c.ipPortFilters.size())], 9);
    } else if (pick == 1 && !c.macFilters.empty()) {
        std::memset(e.ipAddr, 0, 4);
        std::memcpy(e.macAddr, c.macFilters[below(random, c.macFilters.size())].macAddr, 6);
    }
    // One schedule in five keeps random bytes in its text fields, so they may have no terminating
    // zero.
    if (chance(random, 80)) {
        text(random, e.weekDays, sizeof e.weekDays);
        text(random, e.startTime, sizeof e.startTime);
        text(random, e.endTime, sizeof e.endTime);
    }
    return e;
}

std::string macQosList(Random &random) {
    static const char *const kItems[] = {"00:11:22:33:44:55#1", "AA-BB-CC-DD-EE-FF#2", "001122334466#1", "garbage#1",
                                         "00:11:22:33:44:77#3", "", "#", ";;", "00:11:22:33:44:55#2"};
    std::string list;
    for (uint64_t i = below(random, 10); i > 0; --i) list += std::string(kItems[below(random, 9)]) + ";";
    // throughStore has room for 255 characters and a zero. Nine of the longest items with their
    // separators make 180, so the cut matters only if the list of items grows.
    return list.substr(0, 255);
}

FirewallConfig randomConfig(Random &random) {
    FirewallConfig c;
    // Every integer setting first gets a switch value; the ones that are not switches are
    // overwritten below, so this loop has to stay first.
    for (size_t i = 0; i < sysconfig::kIntSettingCount; ++i) c.*sysconfig::kIntSettings[i].field = switchValue(random);
    c.firewallType = static_cast<int>(random());
    c.remotePort = chance(random, 70) ? port(random) : static_cast<int>(random());
    c.ipQosUplink = rate(random);
    c.ipQosDownlink = rate(random);
    address(random, c.dmzAddress);
    c.macQosList = macQosList(random);
    for (size_t n = tableSize(random); n > 0; --n) c.portForwards.push_back(portForward(random));
    for (size_t n = tableSize(random); n > 0; --n) c.ipPortFilters.push_back(ipPortFilter(random));
    for (size_t n = tableSize(random); n > 0; --n) c.macFilters.push_back(macFilter(random));
    for (size_t n = tableSize(random); n > 0; --n) c.ipQosRules.push_back(ipQos(random));
    // Schedules come last because schedule() picks its rules from the filter tables already in c.
    for (size_t n = tableSize(random); n > 0; --n) c.schedules.push_back(schedule(random, c));
    return c;
}

// Offsets of real zones, with and without a change within the year.
sysconfig::RenderOptions randomOptions(Random &random) {
    sysconfig::RenderOptions options;
    options.counters = chance(random, 90);
    options.natLoopback = chance(random, 80);
    // From the start of 2020 to late December 2039, which includes times beyond 2^31 seconds.
    options.time.now = static_cast<std::time_t>(1577836800 + below(random, 20ull * 365 * 86400));
    // The cast comes before the subtraction because below() is unsigned and would wrap. A draw of
    // 0 gives -43200 seconds and 104 gives 50400.
    const long before = (static_cast<long>(below(random, 105)) - 48) * 900;  // -12:00 .. +14:00 by 15 minutes
    const long after = chance(random, 50) ? before : before + 3600;
    // Up to 400 days ahead, so the change sometimes falls more than a year away and sometimes on
    // now itself.
    const std::time_t change = options.time.now + static_cast<std::time_t>(below(random, 400ull * 86400));
    // Captured by value, because the function outlives these local variables.
    options.time.utcOffsetSeconds = [=](std::time_t t) { return t < change ? before : after; };
    // Drawn independently of the offset above, so the kernel's zone and the router's often
    // disagree. Minutes west count the other way: a zone east of UTC is negative.
    options.time.kernelMinutesWest = chance(random, 70) ? 0 : (static_cast<int>(below(random, 105)) - 48) * 15;
    return options;
}

sysconfig::Interfaces randomInterfaces(Random &random) {
    // The name of fifteen letters is the longest Linux allows for an interface. LAN and WAN are
    // drawn separately and may be the same.
    static const char *const kNames[] = {"br0", "eth1", "br-lan", "wan0", "a", "abcdefghijklmno", "ppp0.1", "x_y-z"};
    std::string lan = kNames[below(random, 8)], wan = kNames[below(random, 8)];
    return {lan, wan, static_cast<int>(1 + below(random, 65535))};
}

// Through a real store: each record written as a hook would, read back the
// way sysconf reads it.
bool throughStore(const FirewallConfig &in, const std::string &dir, FirewallConfig &out, std::string &why) {
    const std::string path = dir + "/config.db";
    // Every call uses the same path, and the records below are added to the tables, so an old file
    // would leave its records in the new configuration.
    std::filesystem::remove(path);
    if (apmib_open(path.c_str(), 0) != 1) {
        why = apmib_last_error();
        return false;
    }
    struct StoredInt {
        int id;
        int FirewallConfig::*field;
    };
    // Pairs each stored id with its field. A setting missing here would not be written, and the
    // configuration read back would lose its random value.
    const StoredInt kInts[] = {
        {store::kFirewallType, &FirewallConfig::firewallType},
        {store::kWanPingFilter, &FirewallConfig::wanPingFilter},
        {store::kL2tpPassThru, &FirewallConfig::l2tpPassThru},
        {store::kPptpPassThru, &FirewallConfig::pptpPassThru},
        {store::kIpsecPassThru, &FirewallConfig::ipsecPassThru},
        {store::kRemoteEnabled, &FirewallConfig::remoteEnabled},
        {store::kRemotePort, &FirewallConfig::remotePort},
        {store::kDmzEnabled, &FirewallConfig::dmzEnabled},
        {store::kPortForwardEnabled, &FirewallConfig::portForwardEnabled},
        {store::kIpPortFilterEnabled, &FirewallConfig::ipPortFilterEnabled},
        {store::kMacFilterEnabled, &FirewallConfig::macFilterEnabled},
        {store::kUrlFilterEnabled, &FirewallConfig::urlFilterEnabled},
        {store::kIpQosEnabled, &FirewallConfig::ipQosEnabled},
        {store::kIpQosUplink, &FirewallConfig::ipQosUplink},
        {store::kIpQosDownlink, &FirewallConfig::ipQosDownlink},
        {store::kMacQosEnabled, &FirewallConfig::macQosEnabled},
    };
    for (const StoredInt &setting : kInts) {
        int value = in.*setting.field;
        apmib_set(setting.id, &value);
    }
    apmib_set(store::kDmzAddress, const_cast<uint8_t *>(in.dmzAddress));
    char list[256] = {};
    std::snprintf(list, sizeof list, "%s", in.macQosList.c_str());
    apmib_set(store::kMacQosList, list);
    auto add = [](store::Table table, const auto &records) {
        // Iterates by copy because apmib_set is given a pointer to a record it could write to. The
        // order of the records is kept, which matters where the earlier rule wins.
        for (auto record : records) apmib_set(table.add(), &record);
    };
    add(store::kPortForward, in.portForwards);
    add(store::kIpPortFilter, in.ipPortFilters);
    add(store::kMacFilter, in.macFilters);
    add(store::kIpQos, in.ipQosRules);
    add(store::kSchedule, in.schedules);
    // Commit, then close, then read: readConfig is given only the path.
    apmib_update_web(store::kCommitWeb);
    apmib_close();
    return sysconfig::readConfig(path.c_str(), out, why);
}

// Text that does not start with a number gives 0, so --rounds x runs no round at all.
long number(const char *text) { return std::strtol(text, nullptr, 10); }

// A schedule's window moved as a user edits it: other days, other times
// (a start after the end wraps midnight), now and then days that cannot be
// read or none at all.
void moveWindow(Random &random, ScheduleEntry &e) {
    std::string days;
    for (int day = 1; day <= 7; ++day)
        if (chance(random, 40)) days += std::string(days.empty() ? "" : ",") + static_cast<char>('0' + day);
    if (chance(random, 5)) days = "1,,2";
    std::snprintf(e.weekDays, sizeof e.weekDays, "%s", days.c_str());
    std::snprintf(e.startTime, sizeof e.startTime, "%u:%02u", static_cast<unsigned>(below(random, 24)),
                  static_cast<unsigned>(below(random, 60)));
    std::snprintf(e.endTime, sizeof e.endTime, "%u:%02u", static_cast<unsigned>(below(random, 24)),
                  static_cast<unsigned>(below(random, 60)));
}

// One change as a user makes it: a rule added, removed, edited, paused or
// resumed in a table, a table switched, now and then a schedule added,
// and schedules' windows moved or taken away.
void change(Random &random, FirewallConfig &c) {
    const uint64_t table = below(random, 3), what = below(random, 14);
    if (what >= 12 && !c.schedules.empty()) {
        const size_t which = below(random, c.schedules.size());
        if (what == 12 || chance(random, 70)) moveWindow(random, c.schedules[which]);
        else c.schedules.erase(c.schedules.begin() + static_cast<long>(which));
        return;
    }
    auto edit = [&](auto &rows, auto make, int FirewallConfig::*enabled) {
        if (what == 0) {
            c.*enabled = !(c.*enabled);
        } else if (what < 4 || rows.empty()) {
            if (rows.size() < 255) rows.insert(rows.begin() + static_cast<long>(below(random, rows.size() + 1)), make(random));
        } else if (what < 7) {
            rows.erase(rows.begin() + static_cast<long>(below(random, rows.size())));
        } else {
            rows[below(random, rows.size())] = make(random);
        }
    };
    if (table == 0) edit(c.macFilters, macFilter, &FirewallConfig::macFilterEnabled);
    if (table == 1) edit(c.ipPortFilters, ipPortFilter, &FirewallConfig::ipPortFilterEnabled);
    if (table == 2) edit(c.portForwards, portForward, &FirewallConfig::portForwardEnabled);
    if (what == 11 && chance(random, 30)) c.schedules.push_back(schedule(random, c));
    if (what == 10 && !c.macFilters.empty()) c.macFilters[below(random, c.macFilters.size())].comment[0] ^= 1;
    if (what == 9 && !c.ipPortFilters.empty()) c.ipPortFilters[below(random, c.ipPortFilters.size())].comment[0] ^= 1;
}

// What the kernel holds, as JSON without what differs between two loads of
// one ruleset: handles, counts, the order of a set's elements.
void normalise(cJSON *item) {
    if (cJSON_IsObject(item)) {
        cJSON_DeleteItemFromObjectCaseSensitive(item, "handle");
        for (const char *count : {"packets", "bytes"})
            if (cJSON_GetObjectItemCaseSensitive(item, count)) cJSON_ReplaceItemInObjectCaseSensitive(item, count, cJSON_CreateNumber(0));
    }
    for (cJSON *child = item ? item->child : nullptr; child; child = child->next) normalise(child);
    const cJSON *elements = cJSON_IsObject(item) ? cJSON_GetObjectItemCaseSensitive(item, "elem") : nullptr;
    if (!cJSON_IsArray(elements)) return;
    std::vector<std::string> texts;
    for (const cJSON *e = elements->child; e; e = e->next) {
        char *text = cJSON_PrintUnformatted(e);
        texts.emplace_back(text);
        std::free(text);
    }
    std::sort(texts.begin(), texts.end());
    cJSON *sorted = cJSON_CreateArray();
    for (const std::string &text : texts) cJSON_AddItemToArray(sorted, cJSON_Parse(text.c_str()));
    cJSON_ReplaceItemInObjectCaseSensitive(item, "elem", sorted);
}

std::string commandOutput(const char *command) {
    std::string out;
    FILE *file = popen(command, "r");
    char buffer[65536];
    for (size_t n; file && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
    if (file) pclose(file);
    return out;
}

// The rules as nft prints them, counts left out and set elements too (the
// JSON compares those, in any order). The JSON form leaves some statements
// out (nft 1.0.6 has no JSON for a map update, and says so on stderr), so
// the text form is compared as well.
std::string ruleText() {
    const std::string text = commandOutput("TZ=UTC nft list ruleset 2>/dev/null");
    std::string out;
    bool inElements = false;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (inElements) {
            if (line.find('}') != std::string::npos) inElements = false;
            continue;
        }
        if (line.find("elements = {") != std::string::npos) {
            inElements = line.find('}') == std::string::npos;
            continue;
        }
        for (size_t at; (at = line.find("counter packets ")) != std::string::npos;) {
            const size_t bytes = line.find(" bytes ", at);
            size_t stop = bytes == std::string::npos ? std::string::npos : line.find_first_not_of("0123456789", bytes + 7);
            line.replace(at, (stop == std::string::npos ? line.size() : stop) - at, "counter");
        }
        out += line;
        out += '\n';
    }
    return out;
}

std::string listing() {
    const std::string out = commandOutput("TZ=UTC nft -j list ruleset 2>/dev/null");
    cJSON *root = cJSON_Parse(out.c_str());
    if (!root) return out;
    normalise(root);
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    std::string normal = text;
    std::free(text);
    return normal + "\n" + ruleText();
}

bool enter(int ns) { return setns(ns, CLONE_NEWNET) == 0; }

int incrementalWorker(long rounds, long seconds, uint64_t seed, long changes) {
    const char *tmp = std::getenv("TMPDIR");
    char pattern[256];
    std::snprintf(pattern, sizeof pattern, "%s/ruleset-incremental-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    int ns[2];
    for (int &n : ns) {
        if (unshare(CLONE_NEWNET) != 0 || (n = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) < 0) {
            std::perror("unshare(CLONE_NEWNET)");
            return 1;
        }
    }
    const std::string dirs[2] = {dir + "/incremental", dir + "/full"};
    sysconfig::Settings settings[2];
    for (int i = 0; i < 2; ++i) {
        std::filesystem::create_directories(dirs[i]);
        settings[i].dir = dirs[i];
        settings[i].storePath = dirs[i] + "/config.db";
        settings[i].apply = true;
        settings[i].services = false;
        settings[i].loader = "libnftables";
        settings[i].lanIf = "br-lan";
        settings[i].wanIf = "wan0";
    }
    Random random(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long round = 0, applied = 0, byElements = 0;
    for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        FirewallConfig config = randomConfig(random);
        for (long step = 0; step <= changes; ++step) {
            if (step > 0) change(random, config);
            std::string outcome[2];
            for (int i = 0; i < 2; ++i) {
                FirewallConfig read;
                std::string why;
                if (!enter(ns[i]) || !throughStore(config, dirs[i], read, why)) {
                    std::fprintf(stderr, "round %ld: the store did not take the configuration: %s\n", round, why.c_str());
                    return 1;
                }
                const sysconfig::ApplyOutcome result = sysconfig::applyFirewall(settings[i], i == 1);
                if (result.status != sysconfig::ApplyStatus::kDone) {
                    std::fprintf(stderr, "seed %llu round %ld change %ld: %s\n%s\n", static_cast<unsigned long long>(seed),
                                 round, step, result.message.c_str(), result.nftMessage.c_str());
                    return 1;
                }
                if (i == 0 && result.load == "elements") ++byElements;
                outcome[i] = listing();
            }
            ++applied;
            if (outcome[0] != outcome[1]) {
                const std::string kept = dir + "/differs-" + std::to_string(round) + "-" + std::to_string(step);
                std::ofstream(kept + ".incremental.json") << outcome[0];
                std::ofstream(kept + ".full.json") << outcome[1];
                std::fprintf(stderr, "seed %llu round %ld change %ld: the element apply left another ruleset than a full load, kept as %s.*.json\n",
                             static_cast<unsigned long long>(seed), round, step, kept.c_str());
                return 1;
            }
        }
    }
    std::filesystem::remove_all(dir);
    std::printf("incremental property: %ld rounds, %ld applies (%ld as elements), seed %llu, all equal to a full load\n",
                round, applied, byElements, static_cast<unsigned long long>(seed));
    return 0;
}

int worker(long rounds, long seconds, uint64_t seed) {
    // This comes before nftables is set up, so that its checks run in the new namespace and not
    // against the host's rules.
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return 1;
    }
    const char *tmp = std::getenv("TMPDIR");
    char pattern[256];
    std::snprintf(pattern, sizeof pattern, "%s/ruleset-property-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    // A TMPDIR too long for the buffer cuts off the X characters, and mkdtemp then fails here.
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern, candidate = dir + "/candidate.nft";
    const sysconfig::NftLoader nft(sysconfig::kInProcessNft);
    Random random(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long round = 0, stored = 0;
    size_t largest = 0;
    // The deadline is looked at only between rounds, so a round that has begun is finished. The
    // generator carries on from round to round, so repeating round N of a seed means running all
    // the rounds before it.
    for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        FirewallConfig config = randomConfig(random);
        // Round 0 counts, so every worker that runs at all goes through the store at least once.
        if (round % 97 == 0) {
            FirewallConfig read;
            std::string why;
            if (!throughStore(config, dir, read, why)) {
                std::fprintf(stderr, "round %ld: the store did not take the configuration: %s\n", round, why.c_str());
                return 1;
            }
            // The rest of the round uses what was read back, not what was drawn.
            config = read;
            ++stored;
        }
        // The whole transaction sysconf loads: the firewall's table, the
        // resolver's and the shaper's.
        const sysconfig::Interfaces interfaces = randomInterfaces(random);
        const sysconfig::RenderOptions options = randomOptions(random);
        const sysconfig::Blocklists lists = sysconfig::renderBlocklists(config);
        const sysconfig::ResolverPlan resolver = sysconfig::planResolver(lists, config::Settings{});
        // The texts are joined into one file because nft loads a file as a single transaction, so
        // a clash between the parts shows as well. The resolver's rules need the groups from its
        // plan, made just before.
        const std::string text = sysconfig::renderRuleset(config, interfaces, options) +
                                 sysconfig::renderResolverRules(lists, resolver.parentalGroups, interfaces, options.time) +
                                 sysconfig::planShaper(config, interfaces).marks;
        largest = std::max(largest, text.size());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the check opens it.
        std::ofstream(candidate, std::ios::trunc) << text;
        const sysconfig::NftResult result = nft.check(candidate);
        if (!result.ok) {
            const std::string kept = dir + "/refused-" + std::to_string(seed) + "-" + std::to_string(round) + ".nft";
            // Moved out of the way under a name with seed and round. The return below skips the
            // cleanup, so the directory stays with the file in it.
            std::filesystem::rename(candidate, kept);
            std::fprintf(stderr, "seed %llu round %ld: nftables refused the ruleset, kept as %s\n%s\n",
                         static_cast<unsigned long long>(seed), round, kept.c_str(), result.message.c_str());
            return 1;
        }
    }
    std::filesystem::remove_all(dir);
    std::printf("ruleset property: %ld rounds (%ld through a store file), seed %llu, all loadable; largest %zu bytes\n",
                round, stored, static_cast<unsigned long long>(seed), largest);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    long rounds = 1000000, seconds = 60, workers = 1, incremental = 0;
    uint64_t seed = static_cast<uint64_t>(std::time(nullptr));
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = number(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0) seconds = number(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--incremental") == 0) incremental = number(argv[i + 1]);
        else if (std::strcmp(argv[i], "--workers") == 0) workers = std::max(1L, std::min(16L, number(argv[i + 1])));
    }
    if (geteuid() != 0) {
        std::printf("SKIP: checking rulesets with nftables needs root\n");
        return 0;
    }
    std::fflush(stdout);
    for (long w = 0; w < workers; ++w) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid == 0) {
            const uint64_t own = seed + static_cast<uint64_t>(w);
            const int status = incremental > 0 ? incrementalWorker(rounds, seconds, own, incremental)
                                               : worker(rounds, seconds, own);
            std::fflush(stdout);
            _exit(status);
        }
    }
    int failed = 0;
    for (long w = 0; w < workers; ++w) {
        int status = 0;
        if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed ? 1 : 0;
}
