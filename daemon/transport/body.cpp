#include "daemon/transport/body.h"

#include "config/document.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace webcfgd {
namespace {

BodyResult failure(int status, const char *message) {
    BodyResult r;
    r.status = status;
    r.error = message;
    return r;
}

// Media type without parameters, compared case-insensitively.
bool isType(const char *contentType, const char *type) {
    const size_t n = std::strlen(type);
    if (strncasecmp(contentType, type, n) != 0) return false;
    const char next = contentType[n];
    return next == '\0' || next == ';' || next == ' ' || next == '\t';
}

// cJSON cut the text holding a \u0000 there: the field keeps a NUL at its
// end, so that the checks refuse it rather than take the cut text.
BodyResult keepNul(const std::string &body, BodyResult &r) {
    const std::string at = config::nulStringPath(body);
    if (at.empty()) return std::move(r);
    for (auto &[name, value] : r.fields)
        if (at == config::pointerStep(name)) {
            value.push_back('\0');
            return std::move(r);
        }
    return failure(400, "a field name holds a NUL character");
}

BodyResult parseJson(const std::string &body) {
    // The length given to cJSON takes in the terminating NUL, so that it can
    // insist on nothing but blanks after the object.
    if (std::memchr(body.data(), '\0', body.size())) return failure(400, "malformed JSON body");
    cJSON *root = cJSON_ParseWithLengthOpts(body.c_str(), body.size() + 1, nullptr, 1);
    if (!root) return failure(400, "malformed JSON body");
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return failure(400, "the body must be a JSON object");
    }
    BodyResult r;
    for (const cJSON *item = root->child; item; item = item->next) {
        std::string value;
        if (cJSON_IsString(item)) {
            value = item->valuestring;
        } else if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble)) {
            char *text = cJSON_PrintUnformatted(item);
            if (text) value = text;
            std::free(text);
        } else {
            cJSON_Delete(root);
            return failure(400, "field values must be strings or numbers");
        }
        r.fields.emplace_back(item->string, std::move(value));
    }
    cJSON_Delete(root);
    return keepNul(body, r);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A %00 in a value is kept for the checks to refuse; a name holding one is
// no field's.
bool formDecode(const char *from, const char *to, std::string &out, bool nulAllowed) {
    out.clear();
    for (const char *p = from; p < to; ++p) {
        if (*p == '+') {
            out.push_back(' ');
        } else if (*p == '%') {
            if (to - p < 3) return false;
            const int hi = hexDigit(p[1]), lo = hexDigit(p[2]);
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0 && !nulAllowed)) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            p += 2;
        } else if (*p == '\0') {
            return false;
        } else {
            out.push_back(*p);
        }
    }
    return true;
}

BodyResult parseForm(const std::string &body) {
    BodyResult r;
    const char *p = body.data();
    const char *end = p + body.size();
    while (p < end) {
        const char *amp = static_cast<const char *>(std::memchr(p, '&', static_cast<size_t>(end - p)));
        const char *pairEnd = amp ? amp : end;
        if (pairEnd > p) {
            const char *eq = static_cast<const char *>(std::memchr(p, '=', static_cast<size_t>(pairEnd - p)));
            std::string name, value;
            if (!formDecode(p, eq ? eq : pairEnd, name, false) || name.empty() ||
                (eq && !formDecode(eq + 1, pairEnd, value, true)))
                return failure(400, "malformed form body");
            r.fields.emplace_back(std::move(name), std::move(value));
        }
        p = pairEnd + 1;
    }
    return r;
}

bool blank(const std::string &body) {
    return body.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

BodyResult parseBody(const char *contentType, const std::string &body) {
    if (body.size() > kMaxBody) return failure(413, "request body over 16 KiB");
    if (!contentType || !*contentType) {
        if (blank(body)) return BodyResult{};
        const size_t first = body.find_first_not_of(" \t\r\n");
        return body[first] == '{' ? parseJson(body) : parseForm(body);
    }
    if (isType(contentType, "application/json")) return blank(body) ? BodyResult{} : parseJson(body);
    if (isType(contentType, "application/x-www-form-urlencoded")) return parseForm(body);
    return failure(415, "unsupported content type");
}

}  // namespace webcfgd
