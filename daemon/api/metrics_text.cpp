/*
 * Builds the body of a metrics scrape in the Prometheus text format or in OpenMetrics. family()
 * writes a header and remembers the name and type; the sample methods that follow take both from
 * there, so it must come before them. They turn their number into text and pass it to line(),
 * which writes every sample. finish() comes last, since it gives the collected text away.
 */
#include "daemon/api/metrics_text.h"

#include "config/field_text.h"

#include <strings.h>

#include <cmath>
#include <cstdio>

namespace webcfgd {

bool wantsOpenMetrics(std::string_view accept) {
    constexpr std::string_view kType = "application/openmetrics-text";
    // accept need not end in a null byte, so the loop bound keeps each comparison inside it; a
    // header shorter than the type is never compared.
    for (size_t at = 0; at + kType.size() <= accept.size(); ++at)
        if (strncasecmp(accept.data() + at, kType.data(), kType.size()) == 0) return true;
    return false;
}

void appendLabelValue(std::string &out, std::string_view value) {
    // Judged once for the whole value: if any part is not UTF-8, each byte from 0x80 up becomes
    // '?', so "caf" followed by the byte 0xE9 is written "caf?".
    const bool utf8 = config::validUtf8(value);
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else if (!utf8 && static_cast<unsigned char>(c) >= 0x80) out += '?';
        else out += c;
    }
}

void MetricsText::family(const char *name, MetricType type, const char *help) {
    name_ = name;
    type_ = type;
    // The text format has no info type: an info is a gauge of value 1
    // whose name keeps the suffix.
    std::string shown = name_;
    const char *typeWord = "gauge";
    switch (type) {
    case MetricType::Counter:
        // Counter samples end in _total in both formats, but only the text format's header does:
        // webcfg_rule_packets_total there, webcfg_rule_packets in OpenMetrics. name_ stays bare,
        // as the sample methods add their own suffix.
        typeWord = "counter";
        if (!openMetrics_) shown += "_total";
        break;
    case MetricType::Gauge: break;
    case MetricType::Histogram: typeWord = "histogram"; break;
    case MetricType::Info:
        if (openMetrics_) typeWord = "info";
        else shown += "_info";
        break;
    }
    out_.append("# HELP ").append(shown).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(shown).append(" ").append(typeWord).append("\n");
}

void MetricsText::line(const char *suffix, Labels labels, const char *extraName, const char *extraValue,
                       const char *number) {
    out_ += name_;
    out_ += suffix;
    // With neither labels nor an extra pair the braces are dropped, as in
    // "webcfg_config_version_committed 12". extraValue is written unescaped, so it must need no
    // escaping.
    if (labels.size() || extraName) {
        out_ += '{';
        bool first = true;
        for (const Label &label : labels) {
            if (!first) out_ += ',';
            first = false;
            out_.append(label.name).append("=\"");
            appendLabelValue(out_, label.value);
            out_ += '"';
        }
        if (extraName) {
            if (!first) out_ += ',';
            out_.append(extraName).append("=\"").append(extraValue).append("\"");
        }
        out_ += '}';
    }
    out_ += ' ';
    out_ += number;
    out_ += '\n';
}

namespace {

struct Number {
    char text[32];
    explicit Number(double value) {
        if (std::isnan(value)) std::snprintf(text, sizeof text, "NaN");
        else if (std::isinf(value)) std::snprintf(text, sizeof text, value > 0 ? "+Inf" : "-Inf");
        else std::snprintf(text, sizeof text, "%.15g", value);
    }
    // Whole counts have their own path because a double is exact only up to 2^53. The longest,
    // 18446744073709551615, takes 20 of the 32 characters.
    explicit Number(uint64_t value) { std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value)); }
};

}  // namespace

void MetricsText::value(Labels labels, double number) {
    const char *suffix = type_ == MetricType::Counter ? "_total" : type_ == MetricType::Info ? "_info" : "";
    line(suffix, labels, nullptr, nullptr, Number(number).text);
}

void MetricsText::count(Labels labels, uint64_t number) {
    line(type_ == MetricType::Counter ? "_total" : "", labels, nullptr, nullptr, Number(number).text);
}

void MetricsText::created(Labels labels, double seconds) {
    if (openMetrics_) line("_created", labels, nullptr, nullptr, Number(seconds).text);
}

void MetricsText::bucket(Labels labels, const char *le, uint64_t number) {
    line("_bucket", labels, "le", le, Number(number).text);
}

void MetricsText::sum(Labels labels, double number) { line("_sum", labels, nullptr, nullptr, Number(number).text); }

// The number of observations in a histogram, hence _count; the _total suffix belongs to counters.
void MetricsText::total(Labels labels, uint64_t number) {
    line("_count", labels, nullptr, nullptr, Number(number).text);
}

std::string MetricsText::finish() {
    // OpenMetrics requires this as the last line, so nothing may be added after finish().
    if (openMetrics_) out_ += "# EOF\n";
    return std::move(out_);
}

}  // namespace webcfgd
