/*
 * Parses nft's JSON listing and hands a visitor the rules, set or map elements and named counters
 * that carry a rule identity. visitNftListing owns the parsed tree and walks it once; countOf and
 * elementKeyText turn parts of it into counts and text. The objects and string views a visitor
 * receives point into that tree, which is freed when the walk returns, so a visitor must copy what
 * it keeps. Missing or mistyped members read as empty or zero, and only a text without an
 * "nftables" array fails.
 */
#include "config/nft_listing.h"

#include "config/rule_identity.h"

#include <cjson/cJSON.h>

#include <memory>

namespace config {
namespace {

// Upper-case digits do not count, so an 'A' ends a run.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// cJSON's lookups accept a null object and return null, so callers can chain them and test only
// the result. The returned text belongs to the tree.
const char *text(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

std::string_view identityOf(const cJSON *object, const char *member) {
    const char *value = text(object, member);
    return identityIn(value ? value : "");
}

// Reads valuedouble because cJSON's valueint stops at INT_MAX, which a byte counter can pass:
// 3000000000 comes out whole.
uint64_t number(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) && item->valuedouble > 0 ? static_cast<uint64_t>(item->valuedouble) : 0;
}

// Whole numbers as nft prints them: ports and protocol numbers.
std::string integerText(const cJSON *item) {
    // The empty text marks what is not a usable number; 0 is valid and gives "0".
    if (!cJSON_IsNumber(item) || item->valuedouble < 0) return "";
    return std::to_string(static_cast<uint64_t>(item->valuedouble));
}

// A set or map's elements; a map element is [key, value].
void visitElements(const cJSON *set, NftListingVisitor &visitor) {
    const char *name = text(set, "name");
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(set, "elem")) {
        const cJSON *key = cJSON_IsArray(item) ? cJSON_GetArrayItem(item, 0) : item;
        // Only an element wrapped in an "elem" object can carry a comment. A bare key such as 80
        // gives null here, hence an empty identity, and is passed over.
        const cJSON *element = cJSON_GetObjectItemCaseSensitive(key, "elem");
        const std::string_view identity = identityOf(element, "comment");
        if (!identity.empty()) visitor.element(name ? name : "", identity, element);
    }
}

}  // namespace

// The result is a view into text, so the caller must keep text alive while using it.
std::string_view identityIn(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (!isHex(text[i])) {
            ++i;
            continue;
        }
        // Measures the run to its end before comparing its length, so 17 digits do not pass for an
        // identity by their first 16. The search then goes on after the run.
        size_t end = i;
        while (end < text.size() && isHex(text[end])) ++end;
        if (end - i == kRuleIdentityLength) return text.substr(i, end - i);
        i = end;
    }
    return {};
}

NftCount countOf(const cJSON *counter) {
    NftCount count;
    if (!cJSON_IsObject(counter)) return count;
    count.packets = number(counter, "packets");
    count.bytes = number(counter, "bytes");
    return count;
}

namespace {

// A range's end: a number, or a clock text (`meta hour`), which the
// renderer writes quoted.
std::string boundText(const cJSON *value) {
    if (!cJSON_IsString(value)) return integerText(value);
    std::string out = "\"";
    out += value->valuestring;
    out += '"';
    return out;
}

}  // namespace

std::string elementKeyText(const cJSON *value) {
    if (cJSON_IsString(value)) return value->valuestring;
    if (cJSON_IsNumber(value)) return integerText(value);
    const cJSON *range = cJSON_GetObjectItemCaseSensitive(value, "range");
    // A missing range has size 0 and falls through to the concat form. A range of 5000 and 5003
    // becomes "5000-5003".
    if (cJSON_GetArraySize(range) == 2) {
        const std::string from = boundText(cJSON_GetArrayItem(range, 0));
        const std::string to = boundText(cJSON_GetArrayItem(range, 1));
        if (from.empty() || to.empty()) return "";
        std::string out = from;
        out += '-';
        out += to;
        return out;
    }
    const cJSON *concat = cJSON_GetObjectItemCaseSensitive(value, "concat");
    if (!cJSON_IsArray(concat)) return "";
    std::string out;
    const cJSON *part = nullptr;
    cJSON_ArrayForEach(part, concat) {
        // Each part goes through this function again, so a part may itself be a range. One
        // unreadable part empties the whole key, so a shortened key is never returned.
        const std::string piece = elementKeyText(part);
        if (piece.empty()) return "";
        if (!out.empty()) out += " . ";
        out += piece;
    }
    return out;
}

bool visitNftListing(const char *json, size_t size, NftListingVisitor &visitor, std::string &why) {
    // The length is passed along, so json needs no NUL at its end. The smart pointer frees the
    // tree on each return path.
    std::unique_ptr<cJSON, void (*)(cJSON *)> root(cJSON_ParseWithLength(json, size), cJSON_Delete);
    const cJSON *list = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "nftables") : nullptr;
    if (!cJSON_IsArray(list)) {
        why = "nft's listing is not the JSON it should be";
        return false;
    }
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, list) {
        // An entry has one kind. Kinds not tested for here, such as chains, match no branch and
        // are skipped without an error.
        if (const cJSON *rule = cJSON_GetObjectItemCaseSensitive(entry, "rule"); cJSON_IsObject(rule)) {
            const std::string_view identity = identityOf(rule, "comment");
            const char *chain = text(rule, "chain");
            if (!identity.empty()) visitor.rule(chain ? chain : "", identity, rule);
        } else if (const cJSON *set = cJSON_GetObjectItemCaseSensitive(entry, "set"); cJSON_IsObject(set)) {
            visitElements(set, visitor);
        } else if (const cJSON *map = cJSON_GetObjectItemCaseSensitive(entry, "map"); cJSON_IsObject(map)) {
            visitElements(map, visitor);
        } else if (const cJSON *counter = cJSON_GetObjectItemCaseSensitive(entry, "counter");
                   cJSON_IsObject(counter)) {
            const std::string_view identity = identityOf(counter, "name");
            if (!identity.empty()) visitor.namedCounter(identity, counter);
        }
    }
    return true;
}

}  // namespace config
