// Request bodies of /api/ calls: a JSON object of strings and numbers, or a
// form-encoded body. Every field becomes a text.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace webcfgd {

constexpr size_t kMaxBody = 16 * 1024;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct BodyResult {
    int status = 200;     // 200 when parsed; else the HTTP status to answer
    std::string error;    // message for the JSON error body
    Fields fields;
};

// contentType may be null (no header).
BodyResult parseBody(const char *contentType, const std::string &body);

}  // namespace webcfgd
