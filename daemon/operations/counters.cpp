/*
 * Answers the requests for rule counts, their history and their resets as JSON. Each count or
 * reset request begins with observeCounts(), which feeds the ledger, and then takes its figures
 * from the ledger through withLedger(). The full list joins those figures with the stored rules
 * and says of each whether it is in force and, if not, why. That reply is kept in one shared state
 * under a lock and handed out again while the listing's serial is the same; history and resets go
 * straight to the ledger and do not touch that state.
 */
#include "daemon/operations/counters.h"

#include "config/field_text.h"
#include "config/router_settings.h"
#include "config/rule_identity.h"
#include "daemon/api/utc_time.h"
#include "daemon/operations/count_keeper.h"
#include "daemon/operations/nft_counters.h"
#include "daemon/operations/stored_rules.h"
#include "daemon/operations/url_rules.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace webcfgd {

namespace {

// What the daemon remembers of each rendered rule between reads.
struct Seen {
    RuleCount count;             // packets and bytes as reported (less the last reset)
    std::time_t lastChange = 0;  // 0: not seen to grow since the daemon started
};

// One for the whole process. The lock covers every other field, including the time it takes to
// make a new reply.
struct CounterState {
    std::mutex lock;
    uint64_t serial = 0;  // the listing the reply was made from (0: none yet)
    ApiReply reply;
    std::unordered_map<std::string, Seen> seen;
};

CounterState &state() {
    // Made on first use; the language sees to it that two threads arriving together get the same
    // one.
    static CounterState s;
    return s;
}

// Remembers each rule's count and when it grew; a count below the last one
// is a reset, or a rule that left the ruleset and came back.
void remember(CounterState &s, const CountsByIdentity &counts, std::time_t now) {
    // Built afresh and swapped in, so a rule missing from this listing is forgotten and has no
    // last change when it returns.
    std::unordered_map<std::string, Seen> next;
    for (const auto &[identity, count] : counts) {
        Seen seen{count, 0};
        const auto before = s.seen.find(identity);
        if (before != s.seen.end()) {
            seen.lastChange = before->second.lastChange;
            const bool reset = count.packets < before->second.count.packets;
            // After a fall, any packets at all must have come since: from 120 to 5 counts as a
            // change now, from 120 to 0 keeps the earlier time, as does an equal count.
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

// Null for a table whose rules the firewall itself carries out; ruleEntry() takes that as "should
// have been listed".
const char *enforcedElsewhere(std::string_view table) {
    for (const Elsewhere &row : kElsewhere)
        if (row.table == table) return row.by;
    return nullptr;
}

// Takes over root and deletes it, so the caller must not use it afterwards. The text is copied
// into the reply before it is freed.
ApiReply jsonReply(cJSON *root, unsigned status = 200) {
    char *text = cJSON_PrintUnformatted(root);
    ApiReply reply{status, text ? text : "{}"};
    std::free(text);
    cJSON_Delete(root);
    return reply;
}

// Why a URL table's rule is out of force by its own text: a fault (it
// blocks no name) whatever is applied, a parental rule's window only when
// it would be in force otherwise.
struct OwnReason {
    std::string fault;
    bool outsideWindow = false;
};

// Rules of other tables come back with no fault and inside their window. It reads the text out of
// rule.fields, so it must run while the rule still owns them.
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

// Makes one rule's entry and takes the rule's fields out of it, so it can be called only once for
// each rule. A listed rule is judged by its count; one carried out elsewhere has none, and passes
// as in force when the firewall is applied and nothing about the rule speaks against it.
cJSON *ruleEntry(StoredRule &rule, const CounterState &s, bool applied, bool tableListed, std::time_t now) {
    const OwnReason own = ownReason(rule, now);
    cJSON *entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "table", std::string(rule.table).c_str());
    cJSON_AddNumberToObject(entry, "index", rule.index);
    cJSON_AddStringToObject(entry, "id", rule.identity.c_str());
    // A port forward's counter sits on its dnat, which sees only each
    // connection's first packet.
    cJSON_AddStringToObject(entry, "unit", rule.table == config::kPortForwardTable ? "connections" : "packets");
    // The entry now owns the fields and rule.fields is empty, which is why ownReason() was called
    // first.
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
    // The first reason that fits is given, the rule's own fault ahead of the machine's state. A
    // rule carried out elsewhere always stops at one of the first four, since those are the very
    // conditions that put it out of force; the last three are left for the firewall's tables.
    if (!inForce) {
        if (!own.fault.empty()) why = own.fault.c_str();
        else if (!applied) why = "the firewall is not applied on this machine";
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
        // Null rather than 0, so that a rule without a counter differs from one that has matched
        // nothing.
        cJSON_AddNullToObject(entry, "packets");
        cJSON_AddNullToObject(entry, "bytes");
    }
    if (listed && seen->second.lastChange)
        cJSON_AddStringToObject(entry, "last_change", utcText(seen->second.lastChange).c_str());
    else
        cJSON_AddNullToObject(entry, "last_change");
    return entry;
}

// Runs with the state's lock held by getCounters(). Only stored rules get an entry: a count whose
// identity matches none of them does not appear in the reply.
ApiReply readCounters(ApiContext &context, CounterState &s, const RawCounts *raw) {
    // The listing's counts as reported: the ledger's, less each rule's last
    // reset.
    CountsByIdentity counts = raw->counts;
    withLedger([&](CountLedger &ledger) {
        for (const RuleTotals &t : ledger.totals()) {
            const auto it = counts.find(t.id);
            if (it == counts.end()) continue;
            it->second.packets = t.packets;
            it->second.bytes = t.bytes;
        }
    });
    // Must follow the step above: it compares counts as reported, so that a reset shows as a fall
    // and not as a raw count that kept growing.
    remember(s, counts, raw->at);
    StoredRules stored;
    std::string why;
    bool readOk = false;
    // The store is read inside the hooks' exclusive section, while the reply is built after it, so
    // the section is held no longer than the read.
    context.hooks.exclusive([&] { readOk = readStoredRules(stored, why); });
    if (!readOk) return apiError(500, "store: " + why);

    cJSON *root = cJSON_CreateObject();
    cJSON *rules = cJSON_AddArrayToObject(root, "rules");
    for (StoredRule &rule : stored.rules)
        cJSON_AddItemToArray(rules, ruleEntry(rule, s, raw->applied, raw->tableListed, raw->at));
    cJSON_AddStringToObject(root, "read_at", utcText(raw->at).c_str());
    return jsonReply(root);
}

}  // namespace

ApiReply getCounters(ApiContext &context, const ApiRequest &) {
    // The reply stands as long as its listing does (a second).
    const RawCountsRef raw = observeCounts();
    if (!raw->ok) return apiError(raw->status, raw->why);
    CounterState &s = state();
    // Held while the reply is made, so callers who arrive with the same listing wait and get the
    // finished reply instead of each reading the store.
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.serial == raw->serial) return s.reply;
    s.reply = readCounters(context, s, raw.get());
    // Set only after the reply is in place. An error from the store is kept for this listing like
    // any other reply, while a failed listing returned above is not kept.
    s.serial = raw->serial;
    return s.reply;
}

}  // namespace webcfgd

namespace webcfgd {

namespace {

// The caller owns the entry until it is added to a tree or passed to jsonReply().
cJSON *totalsEntry(const RuleTotals &t) {
    cJSON *entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "id", t.id.c_str());
    cJSON_AddStringToObject(entry, "table", t.table.c_str());
    cJSON_AddNumberToObject(entry, "packets", static_cast<double>(t.packets));
    cJSON_AddNumberToObject(entry, "bytes", static_cast<double>(t.bytes));
    cJSON_AddStringToObject(entry, "created", utcText(static_cast<std::time_t>(t.created)).c_str());
    return entry;
}

// minutes: 1 to 43200, 60 when not given; 0 when the text is not one.
unsigned historyMinutes(const ApiRequest &request) {
    const std::string *text = nullptr;
    // When the name is given more than once, the last one counts.
    for (const auto &[name, value] : request.query)
        if (name == "minutes") text = &value;
    if (!text) return 60;
    // Five digits hold the largest value, 43200, and keep the sum at 99999 or less, so it cannot
    // overflow.
    if (text->empty() || text->size() > 5) return 0;
    unsigned minutes = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return 0;
        minutes = minutes * 10 + static_cast<unsigned>(c - '0');
    }
    // "0" also ends up as 0 and is refused by the caller, like text that is no number.
    return minutes <= CountLedger::kMaxMinutes ? minutes : 0;
}

}  // namespace

ApiReply getCounterHistory(ApiContext &, const ApiRequest &request) {
    const std::string &id = request.params[0];
    const unsigned minutes = historyMinutes(request);
    if (!minutes) return apiError(400, "minutes: a whole number from 1 to 43200");
    std::vector<HistoryPoint> points;
    std::string table;
    bool known = false;
    // Only copies the points out; the JSON is made afterwards, so that others are not kept from
    // the ledger meanwhile.
    withLedger([&](CountLedger &ledger) { known = ledger.history(id, minutes, std::time(nullptr), points, table); });
    // A rule that has left the ruleset is still answered while the ledger holds it; an empty list
    // of points is no error.
    if (!known) return apiError(404, "no counts are kept for that rule");
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "id", id.c_str());
    cJSON_AddStringToObject(root, "unit", table == config::kPortForwardTable ? "connections" : "packets");
    // Must switch where CountLedger::history() does: 1440 minutes still come as minutes, 1441 as
    // hours.
    cJSON_AddStringToObject(root, "step", minutes > static_cast<unsigned>(CountLedger::kMinutePoints) ? "hour" : "minute");
    cJSON *list = cJSON_AddArrayToObject(root, "points");
    for (const HistoryPoint &p : points) {
        cJSON *point = cJSON_CreateObject();
        cJSON_AddStringToObject(point, "t", utcText(static_cast<std::time_t>(p.t)).c_str());
        cJSON_AddNumberToObject(point, "packets", static_cast<double>(p.packets));
        cJSON_AddNumberToObject(point, "bytes", static_cast<double>(p.bytes));
        if (p.reset) cJSON_AddBoolToObject(point, "reset", true);
        cJSON_AddItemToArray(list, point);
    }
    return jsonReply(root);
}

// A reset measures from the raw counts of now, so it reads them first.
ApiReply postCounterReset(ApiContext &, const ApiRequest &request) {
    const RawCountsRef raw = observeCounts();
    if (!raw->ok) return apiError(raw->status, raw->why);
    const std::string &id = request.params[0];
    bool done = false;
    RuleTotals after;
    // Reset and read in one piece of work, so that no observation comes between them and the reply
    // shows the count at 0.
    withLedger([&](CountLedger &ledger) {
        done = ledger.reset(id, static_cast<int64_t>(std::time(nullptr)));
        for (const RuleTotals &t : ledger.totals())
            if (t.id == id) after = t;
    });
    if (!done) return apiError(404, "no rule with that id is in force");
    return jsonReply(totalsEntry(after));
}

// Unlike the reset of a single rule, this has no 404: with no rule in force the list is just
// empty.
ApiReply postCountersReset(ApiContext &, const ApiRequest &) {
    const RawCountsRef raw = observeCounts();
    if (!raw->ok) return apiError(raw->status, raw->why);
    cJSON *root = cJSON_CreateObject();
    cJSON *rules = cJSON_AddArrayToObject(root, "rules");
    // The entries are built while the ledger is held, which is allowed because making JSON waits
    // for nothing.
    withLedger([&](CountLedger &ledger) {
        ledger.resetAll(static_cast<int64_t>(std::time(nullptr)));
        for (const RuleTotals &t : ledger.totals()) cJSON_AddItemToArray(rules, totalsEntry(t));
    });
    return jsonReply(root);
}

}  // namespace webcfgd
