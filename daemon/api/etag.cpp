#include "daemon/api/etag.h"

#include <cstdio>

namespace webcfgd {

std::string etagOf(unsigned version) {
    char text[16];
    std::snprintf(text, sizeof text, "\"%u\"", version);
    return text;
}

bool ifMatchAllows(std::string_view ifMatch, unsigned version) {
    const std::string want = etagOf(version);
    while (!ifMatch.empty()) {
        const size_t comma = ifMatch.find(',');
        std::string_view tag = ifMatch.substr(0, comma);
        while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
        if (tag == "*" || tag == want) return true;
        if (comma == std::string_view::npos) break;
        ifMatch.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace webcfgd
