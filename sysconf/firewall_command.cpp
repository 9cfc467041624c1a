#include "sysconf/firewall_command.h"

#include "config/apply_status.h"
#include "sysconf/carried_counts.h"
#include "sysconf/config_snapshot.h"
#include "sysconf/dns_blocklist.h"
#include "sysconf/files.h"
#include "sysconf/lan_bridge.h"
#include "sysconf/nft_runner.h"
#include "sysconf/resolver.h"
#include "sysconf/resolver_rules.h"
#include "sysconf/ruleset.h"
#include "sysconf/ruleset_diff.h"
#include "sysconf/ruleset_origin.h"
#include "sysconf/settings.h"
#include "sysconf/shaper.h"
#include "sysconf/state_file.h"
#include "sysconf/tables_dump.h"

#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace sysconfig {
namespace {

constexpr const char *kLog = "sysconf.log";
constexpr const char *kRuleset = "firewall.nft";
constexpr const char *kCandidate = "firewall.nft.new";
constexpr const char *kRejected = "firewall.nft.rejected";
constexpr const char *kBase = "firewall.nft.base";
constexpr const char *kApplied = "firewall.applied";
constexpr size_t kMaxAppliedBytes = 16u << 20;

// nft's message, indented under the log line that names the failure.
std::string indented(const std::string &message) {
    std::string out;
    // Every line gets a newline and four spaces before it, so "a\nb\n" becomes "\n    a\n    b".
    // The newline at the end adds no blank line, and an empty message adds nothing to the log
    // line.
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        out += "\n    " + message.substr(start, end - start);
        start = end + 1;
    }
    return out;
}

ApplyOutcome outcome(ApplyStatus status, std::string message, std::string nftMessage = "") {
    ApplyOutcome out;
    out.status = status;
    out.message = std::move(message);
    out.nftMessage = std::move(nftMessage);
    return out;
}

// A named nft other than the system's is a stand-in that must be used.
NftLoader loaderOf(const Settings &s) {
    // "libnftables" selects the library whatever path is set, and "auto" selects it only while the
    // nft path equals the default in config::Settings. In the remaining cases the program at s.nft
    // is run.
    const bool inProcess = s.loader == "libnftables" || (s.loader == "auto" && s.nft == config::Settings{}.nft);
    return NftLoader(inProcess ? kInProcessNft : s.nft);
}

Interfaces interfacesOf(const Settings &s) { return {s.lanIf, s.wanIf, s.mgmtPort}; }

RenderOptions optionsOf(const Settings &s) {
    RenderOptions options;
    options.natLoopback = s.natLoopback;
    options.time = systemTimeBasis();
    return options;
}

// When nothing of ours is in force (a fresh boot), the router must not run
// open: the base ruleset goes in instead. Says what happened.
std::string loadBaseIfNothingLoaded(const Settings &settings, const NftLoader &nft) {
    // The apply setting is tested first, so that nft is not even asked while applying is off.
    // Callers append the returned text to their own message, so an empty string means there is
    // nothing to add.
    if (!settings.apply || nft.tableLoaded()) return "";
    const std::string path = besideStore(settings, kBase);
    std::string why;
    if (!writeFileAtomically(path, renderBaseRuleset(interfacesOf(settings), optionsOf(settings)), why))
        return "; the base ruleset cannot be written: " + why;
    // A failure here changes only the text: the caller has already settled on a status for the
    // run.
    const NftResult base = nft.load(path);
    if (!base.ok) return "; the base ruleset did not load either" + indented(base.message);
    return "; nothing was in force, the base ruleset (forward drop, NAT, router services) is loaded";
}

// counters.json is the daemon's; its history makes it the larger part.
constexpr const char *kSavedCounts = "counters.json";
constexpr size_t kMaxSavedCountsBytes = 16u << 20;

void say(const std::string &line) { std::fprintf(stderr, "sysconf firewall: %s\n", line.c_str()); }

// With no table of ours in force (a boot, a daemon started again after
// one), the counts the daemon last saved are all there is to go on.
// No file yet (a first boot) is no news; a file that cannot be read is.
void seedCounts(const Settings &settings, CarriedCounts &counts) {
    const std::string path = besideStore(settings, kSavedCounts);
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return;
    std::string text, why;
    const bool read = readBoundedFile(path, kMaxSavedCountsBytes, text, why) &&
                      readSeedCounts(text.data(), text.size(), counts, why);
    if (!read) say(std::string("no counts seeded from ") + kSavedCounts + ": " + why + "; the rules count from 0");
}

// Loading a table starts every counter from its text, so the text carries
// what the rules in force have counted, read just before the load. Counts
// that cannot be read are lost; the apply goes on without them.
std::string withCarriedCounts(const Settings &settings, const std::string &ruleset) {
    const NftListing listing = loaderOf(settings).listTable();
    CarriedCounts counts;
    std::string why = listing.why;
    if (listing.state == NftListing::State::kAbsent) {
        seedCounts(settings, counts);
        why.clear();  // nothing of ours in force: nothing to read
    } else if (listing.state == NftListing::State::kListed &&
             readListedCounts(listing.json.data(), listing.json.size(), counts, why))
        why.clear();
    if (!why.empty()) {
        while (!why.empty() && why.back() == '\n') why.pop_back();
        say("the counts in force cannot be read, the rules count from 0: " + why);
    }
    return withCounts(ruleset, counts);
}

// One load: a refused ruleset changes nothing. The file becomes
// firewall.nft only once it is in force.
ApplyOutcome load(const Settings &settings, const std::string &ruleset) {
    const std::string candidate = besideStore(settings, kCandidate);
    std::string why;
    // This return comes before nft is involved, so the ruleset in force is untouched.
    if (!writeFileAtomically(candidate, ruleset, why)) return outcome(ApplyStatus::kUnusable, why);
    const NftLoader nft = loaderOf(settings);
    const NftResult result = nft.load(candidate);
    if (!result.ok) {
        ::rename(candidate.c_str(), besideStore(settings, kRejected).c_str());
        // Asked only after the refusal, when a table found loaded must come from an earlier run
        // and is left alone.
        const std::string fallback = loadBaseIfNothingLoaded(settings, nft);
        return outcome(ApplyStatus::kRefused,
                       std::string("nft refused the ruleset, the loaded one stays in force; it is kept as ") +
                           kRejected + fallback,
                       result.message);
    }
    if (::rename(candidate.c_str(), besideStore(settings, kRuleset).c_str()) != 0)
        return outcome(ApplyStatus::kUnusable, std::string("ruleset loaded but cannot be kept as ") + kRuleset);
    ApplyOutcome loaded = outcome(ApplyStatus::kDone, "ruleset loaded");
    // Stays true when applyServices later sets kRefused. recordApply relies on it to move the
    // version in force although the run as a whole did not succeed.
    loaded.rulesetLoaded = true;
    return loaded;
}

// What is in force after a load that moved the generation from `before`:
// known only when nothing but our one transaction committed in between.
// Our tables are dumped then too, for the next run to compare with when
// the generation moved on.
RulesetOrigin afterOurCommit(const RulesetOrigin &before) {
    RulesetOrigin after = currentOrigin();
    after.known = after.known && before.known && after.boot == before.boot && after.netns == before.netns &&
                  after.generation == before.generation + 1;
    TablesDump dump;
    std::string why;
    if (after.known && dumpOurTables(dump, why) && dump.generation == after.generation) {
        after.tables = tablesDigest(dump.structure);
        after.counts = dump.counts;
    }
    return after;
}

// The same after our element transaction, which changed only the elements
// of sets: the structure recorded before stays, and each set's count moves
// by what it gained or lost (a dump of every rule costs more than all the
// rest). A count that came out wrong would only make a later check load
// in full.
RulesetOrigin afterOurElements(const RulesetOrigin &before, const std::vector<std::pair<std::string, long>> &moves) {
    RulesetOrigin after = currentOrigin();
    after.known = after.known && before.sameBoot(after) && after.generation == before.generation + 1;
    std::string counts = before.counts;
    if (after.known && !before.tables.empty() && movedCounts(counts, moves)) {
        after.tables = before.tables;
        after.counts = counts;
    }
    return after;
}

// The generation moved since our last commit: the resolver adds the
// addresses it resolves to sets of inet webcfg_dns, each addition a commit.
// Our tables are then dumped and compared with the dump taken right after
// that commit; when they are the same, `now` takes the generation they
// were dumped at.
bool sameTablesAsRecorded(const RulesetOrigin &recorded, RulesetOrigin &now, std::string &why) {
    why = "the ruleset in force is not the one recorded";
    if (!recorded.sameBoot(now) || recorded.tables.empty()) return false;
    TablesDump dump;
    std::string failure;
    if (!dumpOurTables(dump, failure)) {
        why += " (" + failure + ")";
        return false;
    }
    if (tablesDigest(dump.structure) != recorded.tables || dump.counts != recorded.counts) {
        why += ": our tables changed since our last commit";
        return false;
    }
    now.generation = dump.generation;
    return true;
}

void record(const Settings &settings, const RulesetOrigin &origin, const std::string &ruleset) {
    std::string why;
    // Not synced: a power cut ends the boot the record names, so no record
    // that a power cut could leave behind (old, new, or empty) is ever
    // taken for what is in force.
    if (!writeFileUnsynced(besideStore(settings, kApplied), appliedRecord(origin, ruleset), why)) {
        say("the ruleset in force cannot be recorded, the next apply loads in full: " + why);
        ::unlink(besideStore(settings, kApplied).c_str());
    }
}

std::string firstLine(std::string text) {
    const size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

// The element transaction, when the ruleset in force is the one recorded
// and the new one differs from it by elements only. Empty `why` and the
// outcome when it was applied; else why the whole ruleset must load.
ApplyOutcome applyElements(const Settings &settings, const std::string &ruleset, std::string &why) {
    const NftLoader nft = loaderOf(settings);
    if (!nft.runsInProcess()) {
        why = "a stand-in nft loads every ruleset whole";
        return {};
    }
    std::string recordText, recorded;
    RulesetOrigin origin;
    if (!readBoundedFile(besideStore(settings, kApplied), kMaxAppliedBytes, recordText, why) ||
        !readAppliedRecord(recordText, origin, recorded)) {
        why = "no record of the ruleset in force";
        return {};
    }
    RulesetOrigin before = currentOrigin();
    if (!origin.sameAs(before) && !sameTablesAsRecorded(origin, before, why)) return {};
    before.tables = origin.tables;
    before.counts = origin.counts;
    ElementChanges changes;
    if (!elementChanges(shapeOf(recorded), shapeOf(ruleset), changes)) {
        why = changes.why;
        return {};
    }
    RulesetOrigin after = before;
    if (!changes.commands.empty()) {
        const NftResult result = nft.run(changes.commands);
        if (!result.ok) {
            why = "the element transaction was refused (" + firstLine(result.message) + ")";
            return {};
        }
        after = afterOurElements(before, changes.webcfgCounts);
    }
    why.clear();
    {
        WriteAside copy(besideStore(settings, kRuleset), ruleset);  // while the record is written
        record(settings, after, ruleset);
    }
    ApplyOutcome done = outcome(ApplyStatus::kDone, "ruleset loaded");
    done.rulesetLoaded = true;
    done.load = "elements";
    done.loadMessage = std::to_string(changes.added) + " elements added, " + std::to_string(changes.deleted) + " deleted";
    return done;
}

// The whole ruleset, with the counts in force carried; recorded as in force
// when it loaded.
ApplyOutcome applyWhole(const Settings &settings, const std::string &ruleset, const std::string &why) {
    const std::string counted = withCarriedCounts(settings, ruleset);
    const bool inProcess = loaderOf(settings).runsInProcess();
    ::unlink(besideStore(settings, kApplied).c_str());
    const RulesetOrigin before = inProcess ? currentOrigin() : RulesetOrigin{};
    ApplyOutcome loaded = load(settings, counted);
    if (loaded.rulesetLoaded && inProcess) record(settings, afterOurCommit(before), ruleset);
    loaded.load = "full";
    loaded.loadMessage = "loaded in full: " + why;
    return loaded;
}

ApplyOutcome applyRuleset(const Settings &settings, const std::string &ruleset, bool full) {
    std::string why = "asked for (--full)";
    if (!full) {
        ApplyOutcome elements = applyElements(settings, ruleset, why);
        if (why.empty()) return elements;
    }
    return applyWhole(settings, ruleset, why);
}

// The resolver and the shaper follow the ruleset in force: the sets the
// resolver fills exist only once it is loaded.
ApplyOutcome applyServices(const Settings &settings, const ResolverPlan &resolver, const ShaperPlan &shaper,
                           const Interfaces &interfaces, ApplyOutcome loaded) {
    std::string state, why;
    // Nothing is started for interfaces this machine does not have (a
    // development machine applying with a stand-in nft, say).
    for (const std::string *name : {&interfaces.lan, &interfaces.wan})
        if (if_nametoindex(name->c_str()) == 0) {
            loaded.status = ApplyStatus::kRefused;
            loaded.message = "ruleset loaded, but interface " + *name +
                             " does not exist: the resolver and the shaper were not started";
            return loaded;
        }
    const bool resolverOk = applyResolver(resolver, settings, state, why);
    const bool shaperOk = applyShaper(shaper, settings, interfaces, state, why);
    std::string ignored;
    writeFileIfChanged(besideStore(settings, "services.state"), state, ignored);
    loaded.services = state;
    if (!resolverOk || !shaperOk) {
        loaded.status = ApplyStatus::kRefused;
        loaded.message = "ruleset loaded, but " + why;
        return loaded;
    }
    loaded.message = "ruleset loaded; resolver and shaper applied";
    return loaded;
}

ApplyOutcome renderAndApply(const Settings &settings, const FirewallConfig &config, bool full) {
    std::string why;
    // Written while the ruleset is rendered and loaded: its syncs are the
    // disk's time, not ours. With applying off nothing waits for it: the
    // files are written one after the other.
    WriteAside state(besideStore(settings, "firewall.state"), stateText(config), settings.apply);
    const Blocklists lists = renderBlocklists(config);
    if (!writeFileIfChanged(besideStore(settings, "url-blocklist.txt"), lists.domainsText, why) ||
        !writeFileIfChanged(besideStore(settings, "url-parental.txt"), lists.parentalText, why))
        return outcome(ApplyStatus::kUnusable, why);

    const Interfaces interfaces = interfacesOf(settings);
    const ResolverPlan resolver = planResolver(lists, settings);
    const ShaperPlan shaper = planShaper(config, interfaces);
    // The resolver's and the shaper's tables load with the firewall's, in
    // one transaction.
    const RenderOptions options = optionsOf(settings);
    const std::string ruleset = renderRuleset(config, interfaces, options) +
                                renderResolverRules(lists, resolver.parentalGroups, interfaces, options.time, resolver.doh) +
                                shaper.marks + renderLanBridge(settings.apply ? lanBridgeMac(interfaces.lan) : "");
    if (!settings.apply) {
        if (!writeFileIfChanged(besideStore(settings, kRuleset), ruleset, why) ||
            !writeResolverFiles(resolver, settings, why))
            return outcome(ApplyStatus::kUnusable, why);
        for (const ShaperLink &link : shaper.links)
            if (!writeFileAtomically(besideStore(settings, ("shaper-" + link.direction + ".tc").c_str()),
                                     tcBatch(link, kLeafKinds[0]), why))
                return outcome(ApplyStatus::kUnusable, why);
        if (!state.finish(why)) return outcome(ApplyStatus::kUnusable, why);
        return outcome(ApplyStatus::kDone, "ruleset rendered to firewall.nft, applying is off");
    }
    ApplyOutcome loaded = applyRuleset(settings, ruleset, full);
    if (!state.finish(why)) {
        const bool inForce = loaded.rulesetLoaded;
        loaded = outcome(ApplyStatus::kUnusable, (inForce ? "ruleset loaded, but " : "") + why);
        loaded.rulesetLoaded = inForce;
        return loaded;
    }
    // Hairpin mode only once the bridge table that keeps floods from going
    // back out of their port is in force.
    const std::string hairpin = loaded.rulesetLoaded ? setLanHairpin(interfaces.lan, options.natLoopback) : "";
    if (loaded.status == ApplyStatus::kDone && settings.services)
        loaded = applyServices(settings, resolver, shaper, interfaces, loaded);
    if (!hairpin.empty()) loaded.message += "; the LAN ports' hairpin mode could not be set: " + hairpin;
    return loaded;
}

// The apply status beside the store. The version in force moves only to a
// ruleset that loaded; while applying is off none is known to be in force,
// since nothing here loads one or looks at what the kernel holds.
void recordApply(const Settings &settings, const FirewallConfig *config, ApplyOutcome &result) {
    const std::string path = besideStore(settings, config::kApplyStatusFile);
    config::ApplyStatus record;
    config::readApplyStatus(path, record);
    if (config) record.rendered = config->version;
    if (!settings.apply) record.inForceKnown = false;
    else if (result.status == ApplyStatus::kDone || result.rulesetLoaded) {
        record.inForceKnown = true;
        record.inForce = record.rendered;
    }
    if (result.status == ApplyStatus::kDone) {
        record.result = settings.apply ? "applied" : "rendered";
        record.message.clear();
    } else {
        record.result = "refused";
        std::string message = result.nftMessage.empty() ? result.message : result.nftMessage;
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        record.message = message.empty() ? "nft gave no message" : message;
    }
    record.services = result.services;
    record.load = result.load;
    record.loadMessage = result.loadMessage;
    record.time = config::isoTime();
    std::string why;
    if (!config::writeApplyStatus(path, record, why)) result = outcome(ApplyStatus::kUnusable, why);
}

}  // namespace

ApplyOutcome applyFirewall(const Settings &settings, bool full) {
    RunLock lock(besideStore(settings, "sysconf.lock"), settings.lockTimeoutSeconds * 1000);
    if (!lock.held()) return outcome(ApplyStatus::kUnusable, lock.failure());
    FirewallConfig config;
    std::string why;
    ApplyOutcome result;
    const bool read = readConfig(settings.storePath.c_str(), config, why);
    if (read) result = renderAndApply(settings, config, full);
    else result = outcome(ApplyStatus::kUnusable, why + loadBaseIfNothingLoaded(settings, loaderOf(settings)));
    recordApply(settings, read ? &config : nullptr, result);
    return result;
}

int runFirewall(bool full) {
    Settings settings;
    std::string why;
    const bool usable = loadSettings(settings, why);  // a bad setting still gives the store's folder
    const ApplyOutcome result = usable ? applyFirewall(settings, full) : outcome(ApplyStatus::kUnusable, why);
    if (result.status == ApplyStatus::kDone) {
        appendLog(besideStore(settings, kLog), "firewall: " + result.message);
    } else {
        appendLog(besideStore(settings, kLog), "firewall failed: " + result.message + indented(result.nftMessage));
        std::fprintf(stderr, "sysconf firewall: %s\n%s", result.message.c_str(), result.nftMessage.c_str());
    }
    return static_cast<int>(result.status);
}

}  // namespace sysconfig
