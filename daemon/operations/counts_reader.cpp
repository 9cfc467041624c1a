/*
 * Runs one nft listing at a time and shares its outcome, good or bad, among the threads that ask
 * for counts. The first caller marks the shared Reader as running, drops the lock, lists on its
 * own thread and publishes an immutable result under the next serial; those who arrive meanwhile
 * sleep on the condition variable. A listing loads the settings, reads the stored rules through
 * the hook runner, and runs nft only after that exclusive call has returned. Until setCountsSource
 * has given a runner, a listing ends in a 503.
 */
#include "daemon/operations/counts_reader.h"

#include "config/router_settings.h"
#include "daemon/api/hook_runner.h"
#include "daemon/operations/bounded_command.h"
#include "daemon/operations/stored_rules.h"
#include "sysconf/privileged_request.h"

#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

namespace webcfgd {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kNftTimeout{2000};
constexpr size_t kListingLimit = 32u << 20;  // a full ruleset lists in a few MB
constexpr std::chrono::milliseconds kKeepFor{1000};

struct Reader {
    std::mutex lock;
    std::condition_variable done;
    HookRunner *hooks = nullptr;
    bool running = false;
    uint64_t serial = 0;
    RawCountsRef last;
    Steady::time_point lastAt{};
};

Reader &reader() {
    static Reader r;
    return r;
}

// The clock the kernel matches schedules against: `meta hour` in UTC (nft
// lists it in UTC too, run with TZ=UTC), `meta day` in the kernel's own
// zone (sys_tz, usually UTC).
LocalTime kernelNow(std::time_t now) {
    struct timezone kernelZone {};
    struct timeval ignored {};
    gettimeofday(&ignored, &kernelZone);
    // tz_minuteswest counts minutes west of Greenwich, so it is subtracted: a zone two hours east
    // has -120, which gives now + 7200, and the weekday changes at 22:00 UTC.
    const std::time_t kernelLocal = now - static_cast<std::time_t>(kernelZone.tz_minuteswest) * 60;
    std::tm utc{}, kernel{};
    gmtime_r(&now, &utc);
    gmtime_r(&kernelLocal, &kernel);
    return {kernel.tm_wday, utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec};
}

RawCounts fail(RawCounts &out, unsigned status, std::string why) {
    out.ok = false;
    out.status = status;
    out.why = std::move(why);
    return std::move(out);
}

RawCounts listNow(HookRunner *hooks) {
    RawCounts out;
    out.at = std::time(nullptr);
    if (!hooks) return fail(out, 503, "the daemon is not serving counts");
    config::Settings settings;
    std::string why;
    if (!config::loadSettings(settings, why)) return fail(out, 500, "router settings: " + why);
    out.applied = settings.apply;
    StoredRules stored;
    bool readOk = false;
    hooks->exclusive([&] { readOk = readStoredRules(stored, why); });
    if (!readOk) return fail(out, 500, "store: " + why);
    // emplace keeps the first entry, so if two stored rules shared an identity, the table of the
    // earlier one would stand.
    for (const StoredRule &rule : stored.rules) out.tables.emplace(rule.identity, std::string(rule.table));
    if (!settings.apply) {
        out.ok = true;
        return out;
    }
    CommandResult result;
    hooks->ownChildren([&] {
        // Listing needs CAP_NET_ADMIN, which a daemon with a sysconf helper
        // gave up (daemon/privileged_sysconf.h): the helper lists.
        const bool helped = std::getenv(sysconfig::kBrokerVariable) != nullptr;
        result = helped ? runBounded({"sysconf", "counters"}, kNftTimeout, kListingLimit)
                        : runBounded({"/usr/bin/env", "TZ=UTC", settings.nft, "-j", "list", "table", "inet", "webcfg"},
                                     kNftTimeout, kListingLimit);
    });
    // Taken again once nft has returned, because the schedules are judged by this time and the
    // listing may have lasted up to 2 s.
    out.at = std::time(nullptr);
    if (result.end == CommandResult::End::Exited && result.status != 0 &&
        result.errors.find("No such file or directory") != std::string::npos) {
        out.ok = true;
        return out;
    }
    const std::string failure = describeFailure("nft", result, kNftTimeout);
    if (!failure.empty()) return fail(out, result.end == CommandResult::End::TimedOut ? 504 : 502, failure);
    if (result.truncated) return fail(out, 502, "nft's listing is larger than the daemon reads");
    if (!parseNftCounters(result.output.c_str(), kernelNow(out.at), out.counts, why)) return fail(out, 502, why);
    out.ok = true;
    out.tableListed = true;
    return out;
}

}  // namespace

void setCountsSource(HookRunner *hooks) {
    Reader &r = reader();
    std::lock_guard<std::mutex> hold(r.lock);
    r.hooks = hooks;
    r.last.reset();
}

RawCountsRef readRawCounts() {
    Reader &r = reader();
    std::unique_lock<std::mutex> hold(r.lock);
    if (r.running) {
        // The wait gives up the lock while it sleeps. The result is null here only if
        // setCountsSource cleared it before this thread woke; the caller then goes on to list for
        // itself.
        r.done.wait(hold, [&r] { return !r.running; });
        if (r.last) return r.last;
    }
    if (r.last && Steady::now() - r.lastAt < kKeepFor) return r.last;
    r.running = true;
    HookRunner *hooks = r.hooks;
    // The lock is not held while nft runs, so later callers can reach the wait above; the running
    // flag is what keeps them from starting a second listing.
    hold.unlock();
    RawCounts listed = listNow(hooks);
    hold.lock();
    listed.serial = ++r.serial;
    auto fresh = std::make_shared<const RawCounts>(std::move(listed));
    r.last = fresh;
    // The second counts from the end of the listing, so a slow one is still shared for a full
    // second.
    r.lastAt = Steady::now();
    r.running = false;
    r.done.notify_all();
    return fresh;
}

}  // namespace webcfgd
