#include "daemon/transport/request_metrics.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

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

double now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec / 1000000) / 1000;
}

// Rows' paths are static texts, so a route is its pointer; nullptr with
// api for "other", without for "page".
struct RouteKey {
    const char *path;
    bool api;
    bool operator==(const RouteKey &other) const { return path == other.path && api == other.api; }
};

// One series: the answers of a route, method and status (count and
// created), or with kDurations for a status the durations of a route and
// method (a request that ended unanswered counts with status 0).
constexpr unsigned kDurations = ~0u;
struct Series {
    RouteKey key;
    uint8_t verb;
    unsigned status;
    uint64_t buckets[kBucketCount];  // each bound's own, summed when written
    uint64_t count;
    double sum;
    double created;
};

// Kept in arrival order and found by a walk: a few hundred series at most
// (routes, methods and the statuses they answer), and a std::map of tuples
// costs the device's flash twice as much code.
struct RequestMetrics {
    std::mutex lock;
    std::vector<Series> series;

    Series &find(const RouteKey &key, uint8_t verb, unsigned status) {
        for (Series &s : series)
            if (s.status == status && s.verb == verb && s.key == key) return s;
        series.push_back(Series{key, verb, status, {}, 0, 0, now()});
        return series.back();
    }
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

}  // namespace

void countRequest(const char *routePath, bool api, std::string_view method, unsigned status, double seconds) {
    RequestMetrics &m = metrics();
    const RouteKey key{routePath, api};
    const uint8_t verb = methodIndex(method);
    std::lock_guard<std::mutex> hold(m.lock);
    ++m.find(key, verb, status).count;
    Series &d = m.find(key, verb, kDurations);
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
    for (const Series &answered : m.series) {
        if (answered.status == kDurations) continue;
        const std::string route = routeLabel(answered.key);
        const std::string code = std::to_string(answered.status);
        const Labels labels = {{"route", route}, {"method", kMethods[answered.verb]}, {"code", code}};
        out.count(labels, answered.count);
        out.created(labels, answered.created);
    }
    out.family("webcfg_http_request_duration_seconds", MetricType::Histogram,
               "Time from a request's arrival to the end of its exchange");
    for (const Series &d : m.series) {
        if (d.status != kDurations) continue;
        const std::string route = routeLabel(d.key);
        const Labels labels = {{"route", route}, {"method", kMethods[d.verb]}};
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
    m.series.clear();
}

}  // namespace webcfgd
