// A scrape never fails for want of one part: what cannot be read now (the
// rules' counts, the apply status) is left out and the rest is answered.
#include "daemon/api/metrics_api.h"

#include "config/apply_status.h"
#include "daemon/api/metrics_text.h"
#include "daemon/operations/enforcement.h"
#include "daemon/operations/rule_counts.h"
#include "daemon/operations/safe_mode.h"
#include "daemon/operations/state_dir.h"
#include "daemon/operations/stored_rules.h"
#include "daemon/transport/request_metrics.h"
#include "store/apmib_store.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <unordered_map>

namespace webcfgd {
namespace {

// What a table's rendered rules do to what they match, and the family of
// the addresses they match (sysconf/render_*.cpp).
struct TableAction {
    std::string_view table;
    const char *action;
    const char *family;
};
constexpr TableAction kActions[] = {
    {config::kPortForwardTable, "dnat", "ipv4"},
    {config::kIpPortFilterTable, "drop", "ipv4"},
    {config::kMacFilterTable, "drop", "ether"},
    {config::kUrlFilterTable, "refuse", "dns"},
};

// A table with no row in kActions gets empty action and family labels, so its counts are still
// written. The fallback is static because a reference to it is returned.
const TableAction &actionOf(std::string_view table) {
    static constexpr TableAction kUnknown{"", "", ""};
    for (const TableAction &row : kActions)
        if (row.table == table) return row;
    return kUnknown;
}

// A comment that is absent or not a string gives an empty label: cJSON_IsString answers false for
// the null of a failed lookup.
std::string commentOf(const StoredRule &rule) {
    const cJSON *comment = cJSON_GetObjectItemCaseSensitive(rule.fields.get(), "comment");
    return cJSON_IsString(comment) ? comment->valuestring : "";
}

// The info series come from the stored rules, the counters from the totals of the rules in force.
// Both carry rule_id and table, so a scraper can join a count to its comment. The comment is no
// label of the counters, so editing it does not rename their series.
void writeRules(MetricsText &out, const StoredRules &stored) {
    out.family("webcfg_rule", MetricType::Info, "A stored rule: its table and comment");
    for (const StoredRule &rule : stored.rules)
        out.value({{"rule_id", rule.identity}, {"table", rule.table}, {"comment", commentOf(rule)}}, 1);

    std::vector<RuleTotals> totals;
    std::string why;
    if (!currentRuleTotals(totals, why)) return;
    // One pass over the totals for packets, then one for bytes, because the samples of a family
    // must stand together under its header.
    for (const bool bytes : {false, true}) {
        out.family(bytes ? "webcfg_rule_bytes" : "webcfg_rule_packets", MetricType::Counter,
                   bytes ? "Bytes a rule in force matched since its count began"
                         : "Packets a rule in force matched since its count began (a port forward: connections)");
        for (const RuleTotals &rule : totals) {
            const TableAction &action = actionOf(rule.table);
            const Labels labels = {
                {"rule_id", rule.id}, {"table", rule.table}, {"action", action.action}, {"family", action.family}};
            out.count(labels, bytes ? rule.bytes : rule.packets);
            // Needs the same labels as the count above, as they tie the start time to that series.
            out.created(labels, static_cast<double>(rule.created));
        }
    }
}

void writeVersions(MetricsText &out, unsigned committed, const std::string &storePath) {
    out.family("webcfg_config_version_committed", MetricType::Gauge, "The configuration's committed version");
    out.count({}, committed);
    config::ApplyStatus status;
    // The status file is looked for in the folder that holds the store. If it cannot be read, the
    // in-force series is left out and the last series reads webcfg_apply_result{result="none"} 1.
    const bool known = config::readApplyStatus(inFolder(parentFolder(storePath), config::kApplyStatusFile), status);
    // As GET /api/status: with applying off nothing is in force, and the
    // series is absent rather than a version that is not enforced.
    if (enforcement().enforcing && known && status.inForceKnown) {
        out.family("webcfg_config_version_in_force", MetricType::Gauge, "The version whose ruleset is in force");
        out.count({}, status.inForce);
    }
    out.family("webcfg_apply_result", MetricType::Gauge, "How the last apply ended (1 for its result)");
    out.value({{"result", known ? status.result : std::string("none")}}, 1);
}

// Unlike the in-force version, both gauges are written on every scrape, as 0 when there is no safe
// mode object or no open window.
void writeSafeWindow(MetricsText &out, const ApiRequest &request) {
    double secondsLeft = 0;
    bool open = false;
    if (SafeMode *safe = safeMode()) {
        cJSON *window = safe->statusFor(request.token);
        // Anything but an object, null included, counts as no open window. The cJSON calls below
        // accept null too, so one path serves both cases and window is deleted once.
        open = cJSON_IsObject(window);
        const cJSON *left = cJSON_GetObjectItemCaseSensitive(window, "seconds_left");
        if (cJSON_IsNumber(left)) secondsLeft = left->valuedouble;
        cJSON_Delete(window);
    }
    out.family("webcfg_safe_window_open", MetricType::Gauge, "1 while a safe window is open");
    out.count({}, open);
    out.family("webcfg_safe_window_seconds_left", MetricType::Gauge, "Seconds until an open safe window goes back");
    out.value({}, secondsLeft);
}

}  // namespace

ApiReply getMetrics(ApiContext &context, const ApiRequest &request) {
    unsigned committed = 0;
    StoredRules stored;
    bool storedOk = false;
    std::string why;
    // Both reads share one store request, so the version and the rules describe the same state.
    // The status file, the rule counts and the text wait until after it, so that they hold up no
    // hook.
    context.hooks.exclusive([&] {
        committed = apmib_version();
        storedOk = readStoredRules(stored, why);
    });
    if (!storedOk) std::fprintf(stderr, "webcfgd: metrics: store: %s\n", why.c_str());
    MetricsText out(wantsOpenMetrics(request.accept));
    writeVersions(out, committed, context.storePath);
    writeSafeWindow(out, request);
    writeRules(out, stored);
    writeRequestMetrics(out);
    ApiReply reply{200, out.finish()};
    // finish() moves only the text out, so the format chosen from the Accept header can still be
    // asked for here, and the type matches the body.
    reply.type = out.openMetrics() ? kOpenMetricsText : kPrometheusText;
    return reply;
}

}  // namespace webcfgd
