#include "daemon/transport/request_metrics.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace webcfgd {
namespace {

// Request durations from a quick read (a few ms) to a hook or an apply that
// runs into its bounds (seconds).
constexpr double kBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr const char *kBoundTexts[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                       "0.5",   "1.0",  "2.5",   "5.0",  "10.0"};
constexpr size_t kBucketCount = sizeof kBounds / sizeof kBounds[0];

// A method outside these is "other", so a client cannot make series up.
constexpr const char *kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "other"};
constexpr uint8_t kOtherMethod = sizeof kMethods / sizeof kMethods[0] - 1;

uint8_t methodIndex(std::string_view method) {
    for (uint8_t i = 0; i < kOtherMethod; ++i)
        if (method == kMethods[i]) return i;
    return kOtherMethod;
}

// Rows' paths are static texts, so a route is its pointer; nullptr with
// api for "other", without for "page".
struct RouteKey {
    const char *path;
    bool api;
    bool operator<(const RouteKey &other) const { return std::tie(path, api) < std::tie(other.path, other.api); }
};

struct Durations {
    uint64_t buckets[kBucketCount] = {};  // each bound's own, summed when written
    uint64_t count = 0;
    double sum = 0;
    double created = 0;
};

struct Answered {
    uint64_t count = 0;
    double created = 0;
};

struct RequestMetrics {
    std::mutex lock;
    std::map<std::tuple<RouteKey, uint8_t, unsigned>, Answered> answered;
    std::map<std::pair<RouteKey, uint8_t>, Durations> durations;
};

RequestMetrics &metrics() {
    static RequestMetrics m;
    return m;
}

std::string routeLabel(const RouteKey &key) {
    if (!key.path) return key.api ? "other" : "page";
    if (key.path[0] == '/') return key.path;
    std::string label = "/api/";
    label += key.path;
    return label;
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec / 1000000) / 1000;
}

}  // namespace

void countRequest(const char *routePath, bool api, std::string_view method, unsigned status, double seconds) {
    RequestMetrics &m = metrics();
    const RouteKey key{routePath, api};
    const uint8_t verb = methodIndex(method);
    std::lock_guard<std::mutex> hold(m.lock);
    Answered &answered = m.answered[{key, verb, status}];
    if (!answered.count) answered.created = now();
    ++answered.count;
    Durations &d = m.durations[{key, verb}];
    if (!d.count) d.created = now();
    ++d.count;
    d.sum += seconds;
    for (size_t i = 0; i < kBucketCount; ++i)
        if (seconds <= kBounds[i]) {
            ++d.buckets[i];
            break;
        }
}

void writeRequestMetrics(MetricsText &out) {
    RequestMetrics &m = metrics();
    std::lock_guard<std::mutex> hold(m.lock);
    out.family("webcfg_http_requests", MetricType::Counter, "HTTP requests answered by the daemon");
    for (const auto &[key, answered] : m.answered) {
        const std::string route = routeLabel(std::get<0>(key));
        const std::string code = std::to_string(std::get<2>(key));
        const Labels labels = {{"route", route}, {"method", kMethods[std::get<1>(key)]}, {"code", code}};
        out.count(labels, answered.count);
        out.created(labels, answered.created);
    }
    out.family("webcfg_http_request_duration_seconds", MetricType::Histogram,
               "Time from a request's arrival to the end of its exchange");
    for (const auto &[key, d] : m.durations) {
        const std::string route = routeLabel(key.first);
        const Labels labels = {{"route", route}, {"method", kMethods[key.second]}};
        uint64_t below = 0;
        for (size_t i = 0; i < kBucketCount; ++i) {
            below += d.buckets[i];
            out.bucket(labels, kBoundTexts[i], below);
        }
        out.bucket(labels, "+Inf", d.count);
        out.total(labels, d.count);
        out.sum(labels, d.sum);
        out.created(labels, d.created);
    }
}

void clearRequestMetrics() {
    RequestMetrics &m = metrics();
    std::lock_guard<std::mutex> hold(m.lock);
    m.answered.clear();
    m.durations.clear();
}

}  // namespace webcfgd
