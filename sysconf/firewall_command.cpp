#include "sysconf/firewall_command.h"

#include "config/apply_status.h"
#include "sysconf/config_snapshot.h"
#include "sysconf/dns_blocklist.h"
#include "sysconf/files.h"
#include "sysconf/nft_runner.h"
#include "sysconf/resolver.h"
#include "sysconf/resolver_rules.h"
#include "sysconf/ruleset.h"
#include "sysconf/settings.h"
#include "sysconf/shaper.h"
#include "sysconf/state_file.h"

#include <net/if.h>
#include <unistd.h>

#include <cstdio>

namespace sysconfig {
namespace {

constexpr const char *kLog = "sysconf.log";
constexpr const char *kRuleset = "firewall.nft";
constexpr const char *kCandidate = "firewall.nft.new";
constexpr const char *kRejected = "firewall.nft.rejected";

// nft's message, indented under the log line that names the failure.
std::string indented(const std::string &message) {
    std::string out;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        out += "\n    " + message.substr(start, end - start);
        start = end + 1;
    }
    return out;
}

// What the run's failure said, for the apply status; nft's own words when
// nft refused the ruleset.
std::string gFailure;
std::string gNftMessage;
bool gRulesetLoaded = false;

int fail(const Settings &settings, int status, const std::string &why) {
    gFailure = why;
    appendLog(besideStore(settings, kLog), "firewall failed: " + why);
    std::fprintf(stderr, "sysconf firewall: %s\n", why.c_str());
    return status;
}

// Check, then load; the file becomes firewall.nft only once it is in force.
int checkAndLoad(const Settings &settings, const std::string &ruleset) {
    const std::string candidate = besideStore(settings, kCandidate);
    std::string why;
    if (!writeFileAtomically(candidate, ruleset, why)) return fail(settings, 2, why);
    std::string message;
    int status = runNft(settings.nft, true, candidate, message);
    if (status != 0) {
        gNftMessage = message;
        ::rename(candidate.c_str(), besideStore(settings, kRejected).c_str());
        return fail(settings, 1,
                    "nft -c refused the ruleset (status " + std::to_string(status) +
                        "), the loaded one stays in force; it is kept as " + kRejected + indented(message));
    }
    message.clear();
    status = runNft(settings.nft, false, candidate, message);
    if (status != 0) {
        gNftMessage = message;
        ::rename(candidate.c_str(), besideStore(settings, kRejected).c_str());
        return fail(settings, 1,
                    "nft -f did not load the ruleset (status " + std::to_string(status) +
                        "), the loaded one stays in force; it is kept as " + kRejected + indented(message));
    }
    if (::rename(candidate.c_str(), besideStore(settings, kRuleset).c_str()) != 0)
        return fail(settings, 2, std::string("ruleset loaded but cannot be kept as ") + kRuleset);
    gRulesetLoaded = true;
    appendLog(besideStore(settings, kLog), "firewall: ruleset checked and loaded");
    return 0;
}

// The resolver and the shaper follow the ruleset in force: the sets the
// resolver fills exist only once it is loaded.
int applyServices(const Settings &settings, const ResolverPlan &resolver, const ShaperPlan &shaper,
                  const Interfaces &interfaces) {
    std::string state, why;
    // Nothing is started for interfaces this machine does not have (a
    // development machine applying with a stand-in nft, say).
    for (const std::string *name : {&interfaces.lan, &interfaces.wan})
        if (if_nametoindex(name->c_str()) == 0)
            return fail(settings, 1,
                        "ruleset loaded, but interface " + *name + " does not exist: the resolver and the shaper were not started");
    const bool resolverOk = applyResolver(resolver, settings, state, why);
    const bool shaperOk = applyShaper(shaper, settings, interfaces, state, why);
    std::string ignored;
    writeFileAtomically(besideStore(settings, "services.state"), state, ignored);
    if (!resolverOk || !shaperOk) return fail(settings, 1, "ruleset loaded, but " + why);
    appendLog(besideStore(settings, kLog), "firewall: resolver and shaper applied");
    return 0;
}

// The apply status beside the store. The version in force moves only to a
// ruleset that loaded, or that was rendered while applying is off.
int recordApply(const Settings &settings, const FirewallConfig *config, bool applied, int status) {
    const std::string path = besideStore(settings, config::kApplyStatusFile);
    config::ApplyStatus record;
    config::readApplyStatus(path, record);
    if (config) record.rendered = config->version;
    if (status != 0 && gRulesetLoaded) {  // in force, but the resolver or the shaper failed
        record.inForceKnown = true;
        record.inForce = record.rendered;
    }
    if (status == 0) {
        record.inForceKnown = true;
        record.inForce = record.rendered;
        record.result = applied ? "applied" : "rendered";
        record.message.clear();
    } else {
        record.result = "refused";
        std::string message = gNftMessage.empty() ? gFailure : gNftMessage;
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        record.message = message.empty() ? "nft gave no message" : message;
    }
    record.time = config::isoTime();
    std::string why;
    if (!config::writeApplyStatus(path, record, why)) return fail(settings, 2, why);
    return status;
}

int renderAndApply(const Settings &settings, const FirewallConfig &config) {
    std::string why;
    if (!writeFileAtomically(besideStore(settings, "firewall.state"), stateText(config), why))
        return fail(settings, 2, why);
    const Blocklists lists = renderBlocklists(config);
    if (!writeFileAtomically(besideStore(settings, "url-blocklist.txt"), lists.domainsText, why) ||
        !writeFileAtomically(besideStore(settings, "url-parental.txt"), lists.parentalText, why))
        return fail(settings, 2, why);

    const Interfaces interfaces{settings.lanIf, settings.wanIf, settings.mgmtPort};
    const ResolverPlan resolver = planResolver(lists, settings);
    const ShaperPlan shaper = planShaper(config, interfaces);
    // The resolver's and the shaper's tables load with the firewall's, in
    // one transaction.
    const std::string ruleset = renderRuleset(config, interfaces) +
                                renderResolverRules(lists, resolver.parentalGroups, interfaces) + shaper.marks;
    if (!settings.apply) {
        if (!writeFileAtomically(besideStore(settings, kRuleset), ruleset, why) ||
            !writeResolverFiles(resolver, settings, why))
            return fail(settings, 2, why);
        for (const ShaperLink &link : shaper.links)
            if (!writeFileAtomically(besideStore(settings, ("shaper-" + link.direction + ".tc").c_str()),
                                     tcBatch(link, kLeafKinds[0]), why))
                return fail(settings, 2, why);
        appendLog(besideStore(settings, kLog), "firewall: ruleset rendered to firewall.nft, applying is off");
        return 0;
    }
    const int status = checkAndLoad(settings, ruleset);
    if (status != 0 || !settings.services) return status;
    return applyServices(settings, resolver, shaper, interfaces);
}

}  // namespace

int runFirewall() {
    Settings settings;
    std::string why;
    if (!loadSettings(settings, why)) return fail(settings, 2, why);
    RunLock lock(besideStore(settings, "sysconf.lock"));
    if (!lock.held()) return fail(settings, 2, "cannot lock " + besideStore(settings, "sysconf.lock"));

    FirewallConfig config;
    if (!readConfig(settings.storePath.c_str(), config, why))
        return recordApply(settings, nullptr, settings.apply, fail(settings, 2, why));
    return recordApply(settings, &config, settings.apply, renderAndApply(settings, config));
}

}  // namespace sysconfig
