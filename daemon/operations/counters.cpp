#include "daemon/operations/counters.h"

#include "config/field_text.h"
#include "config/router_settings.h"
#include "daemon/api/utc_time.h"
#include "daemon/operations/bounded_command.h"
#include "daemon/operations/nft_counters.h"
#include "daemon/operations/stored_rules.h"
#include "daemon/operations/url_rules.h"

#include <cjson/cJSON.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace webcfgd {

namespace {

constexpr std::chrono::milliseconds kNftTimeout{2000};
constexpr size_t kListingLimit = 32u << 20;  // a full ruleset lists in a few MB
constexpr std::chrono::milliseconds kCacheTime{1000};

// What the daemon remembers of each rendered rule between reads. The whole
// table is replaced at every apply, which starts its counters again from 0.
struct Seen {
    RuleCount count;
    std::time_t lastChange = 0;  // 0: not seen to grow since the daemon started
};

struct CounterState {
    std::mutex lock;
    Clock::time_point readAt{};
    bool haveReply = false;
    ApiReply reply;
    std::unordered_map<std::string, Seen> seen;
};

CounterState &state() {
    static CounterState s;
    return s;
}

// The clock the kernel matches schedules against: `meta hour` in UTC (nft
// lists it in UTC too, run with TZ=UTC), `meta day` in the kernel's own
// zone (sys_tz, usually UTC).
LocalTime kernelNow(std::time_t now) {
    struct timezone kernelZone {};
    struct timeval ignored {};
    gettimeofday(&ignored, &kernelZone);
    const std::time_t kernelLocal = now - static_cast<std::time_t>(kernelZone.tz_minuteswest) * 60;
    std::tm utc{}, kernel{};
    gmtime_r(&now, &utc);
    gmtime_r(&kernelLocal, &kernel);
    return {kernel.tm_wday, utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec};
}

// The listing of the ruleset in force. False with reply set on a failure;
// true with tableListed false when no table is loaded.
bool listRuleset(const config::Settings &settings, std::string &listing, bool &tableListed, ApiReply &reply) {
    const CommandResult result = runBounded({"/usr/bin/env", "TZ=UTC", settings.nft, "-j", "list", "table", "inet", "webcfg"}, kNftTimeout,
                                            kListingLimit);
    tableListed = false;
    if (result.end == CommandResult::End::Exited && result.status != 0 &&
        result.errors.find("No such file or directory") != std::string::npos)
        return true;
    const std::string failure = describeFailure("nft", result, kNftTimeout);
    if (!failure.empty()) {
        reply = apiError(result.end == CommandResult::End::TimedOut ? 504 : 502, failure);
        return false;
    }
    if (result.truncated) {
        reply = apiError(502, "nft's listing is larger than the daemon reads");
        return false;
    }
    listing = result.output;
    tableListed = true;
    return true;
}

// Remembers each rule's count and when it grew; a count below the last one
// is a reloaded table counting again from 0.
void remember(CounterState &s, const CountsByIdentity &counts, std::time_t now) {
    std::unordered_map<std::string, Seen> next;
    for (const auto &[identity, count] : counts) {
        Seen seen{count, 0};
        const auto before = s.seen.find(identity);
        if (before != s.seen.end()) {
            seen.lastChange = before->second.lastChange;
            const bool reset = count.packets < before->second.count.packets;
            if ((reset && count.packets > 0) || (!reset && count.packets > before->second.count.packets))
                seen.lastChange = now;
        }
        next.emplace(identity, seen);
    }
    s.seen.swap(next);
}

// Tables that another part of the router carries out: their rules have no
// counter in the firewall's table.
struct Elsewhere {
    std::string_view table;
    const char *by;
};
constexpr Elsewhere kElsewhere[] = {
    {config::kUrlFilterTable, "the LAN resolver"}, {config::kIpQosTable, "the shaper"}, {config::kMacQosTable, "the shaper"}};

const char *enforcedElsewhere(std::string_view table) {
    for (const Elsewhere &row : kElsewhere)
        if (row.table == table) return row.by;
    return nullptr;
}

// Why a URL table's rule is out of force by its own text: a fault (it
// blocks no name) whatever is applied, a parental rule's window only when
// it would be in force otherwise.
struct OwnReason {
    std::string fault;
    bool outsideWindow = false;
};

OwnReason ownReason(const StoredRule &rule, std::time_t now) {
    OwnReason own;
    if (rule.table != config::kUrlFilterTable) return own;
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(rule.fields.get(), "text");
    const char *text = cJSON_IsString(item) ? item->valuestring : "";
    std::tm local{};
    localtime_r(&now, &local);
    own.fault = config::urlRuleFault(text);
    own.outsideWindow = outsideParentalWindow(text, local);
    return own;
}

cJSON *ruleEntry(StoredRule &rule, const CounterState &s, bool applied, bool tableListed, std::time_t now) {
    const OwnReason own = ownReason(rule, now);
    cJSON *entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "table", std::string(rule.table).c_str());
    cJSON_AddNumberToObject(entry, "index", rule.index);
    cJSON_AddStringToObject(entry, "id", rule.identity.c_str());
    // A port forward's counter sits on its dnat, which sees only each
    // connection's first packet.
    cJSON_AddStringToObject(entry, "unit", rule.table == config::kPortForwardTable ? "connections" : "packets");
    cJSON_AddItemToObject(entry, "rule", rule.fields.release());
    const auto seen = s.seen.find(rule.identity);
    const bool listed = seen != s.seen.end();
    const char *by = listed ? nullptr : enforcedElsewhere(rule.table);
    const bool inForce = listed ? seen->second.count.inForce()
                                : by && applied && !rule.notInForce && own.fault.empty() && !own.outsideWindow;
    cJSON_AddBoolToObject(entry, "in_force", inForce);
    if (by) {
        cJSON_AddBoolToObject(entry, "counted", false);
        cJSON_AddStringToObject(entry, "enforced_by", by);
    }
    const char *why = nullptr;
    if (!inForce) {
        if (!own.fault.empty()) why = own.fault.c_str();
        else if (!applied) why = "the firewall is not applied on this machine (apply = 0)";
        else if (rule.notInForce) why = rule.notInForce;
        else if (own.outsideWindow) why = kOutsideWindow;
        else if (!tableListed) why = "no ruleset is in force";
        else if (listed) why = "outside its schedule";
        else why = "not in the ruleset in force";
        cJSON_AddStringToObject(entry, "reason", why);
    }
    if (listed) {
        cJSON_AddNumberToObject(entry, "packets", static_cast<double>(seen->second.count.packets));
        cJSON_AddNumberToObject(entry, "bytes", static_cast<double>(seen->second.count.bytes));
    } else {
        cJSON_AddNullToObject(entry, "packets");
        cJSON_AddNullToObject(entry, "bytes");
    }
    if (listed && seen->second.lastChange)
        cJSON_AddStringToObject(entry, "last_change", utcText(seen->second.lastChange).c_str());
    else
        cJSON_AddNullToObject(entry, "last_change");
    return entry;
}

ApiReply readCounters(ApiContext &context, CounterState &s) {
    config::Settings settings;
    std::string why;
    if (!config::loadSettings(settings, why)) return apiError(500, "router settings: " + why);
    ApiReply failure;
    StoredRules stored;
    bool readOk = false, listOk = true, tableListed = false;
    std::string listing;
    context.hooks.exclusive([&] {
        readOk = readStoredRules(stored, why);
        // Commands run here, where the daemon's reaper cannot take their
        // exit status.
        if (readOk && settings.apply) listOk = listRuleset(settings, listing, tableListed, failure);
    });
    if (!readOk) return apiError(500, "store: " + why);
    if (!listOk) return failure;
    const std::time_t now = std::time(nullptr);
    CountsByIdentity counts;
    if (tableListed && !parseNftCounters(listing.c_str(), kernelNow(now), counts, why)) return apiError(502, why);
    remember(s, counts, now);

    cJSON *root = cJSON_CreateObject();
    cJSON *rules = cJSON_AddArrayToObject(root, "rules");
    for (StoredRule &rule : stored.rules)
        cJSON_AddItemToArray(rules, ruleEntry(rule, s, settings.apply, tableListed, now));
    cJSON_AddStringToObject(root, "read_at", utcText(now).c_str());
    char *text = cJSON_PrintUnformatted(root);
    ApiReply reply{200, text ? text : "{}"};
    std::free(text);
    cJSON_Delete(root);
    return reply;
}

}  // namespace

ApiReply getCounters(ApiContext &context, const ApiRequest &) {
    CounterState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    const Clock::time_point now = Clock::now();
    if (s.haveReply && now - s.readAt < kCacheTime) return s.reply;
    s.reply = readCounters(context, s);
    s.readAt = now;
    s.haveReply = true;
    return s.reply;
}

}  // namespace webcfgd
