// The exposition of GET /metrics, in either of the formats a scraper asks
// for: Prometheus' text format 0.0.4, or OpenMetrics 1.0 (which names a
// counter's family without "_total", adds each counter's "_created" and
// ends with "# EOF"). The writer takes care of the names' suffixes and the
// escaping of label values, so the callers write each family once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace webcfgd {

inline constexpr const char *kPrometheusText = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char *kOpenMetricsText = "application/openmetrics-text; version=1.0.0; charset=utf-8";

// Whether an Accept header asks for OpenMetrics.
bool wantsOpenMetrics(std::string_view accept);

struct Label {
    const char *name;
    std::string_view value;
};
using Labels = std::initializer_list<Label>;

enum class MetricType : uint8_t { Counter, Gauge, Histogram, Info };

class MetricsText {
public:
    explicit MetricsText(bool openMetrics) : openMetrics_(openMetrics) {}

    // Starts a family. name is the family's name: without "_total" for a
    // counter and without "_info" for an info.
    void family(const char *name, MetricType type, const char *help);

    // A sample of the family begun last: a counter's total, a gauge's or an
    // info's value.
    void value(Labels labels, double number);
    void count(Labels labels, uint64_t number);
    // A counter's start (seconds since the epoch); OpenMetrics only.
    void created(Labels labels, double seconds);
    // A histogram's parts: each bucket (cumulative; le "+Inf" last), the
    // sum and the count.
    void bucket(Labels labels, const char *le, uint64_t number);
    void sum(Labels labels, double number);
    void total(Labels labels, uint64_t number);

    bool openMetrics() const { return openMetrics_; }
    // The whole exposition; the writer is spent.
    std::string finish();

private:
    void line(const char *suffix, Labels labels, const char *extraName, const char *extraValue, const char *number);

    bool openMetrics_;
    std::string name_;
    MetricType type_ = MetricType::Gauge;
    std::string out_;
};

// A label value as the formats write it between quotes: \ " and newline
// escaped, bytes that are not UTF-8 replaced by '?'.
void appendLabelValue(std::string &out, std::string_view value);

}  // namespace webcfgd
