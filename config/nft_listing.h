// nft's JSON listing of our table (`nft -j list table inet webcfg`), walked
// for what counts: rules and set or map elements that carry the identity of
// a stored rule (config/rule_identity.h) in their comment, and named
// counters that carry it in their name. The daemon sums them per identity
// for the API; sysconf reads them per nft rule to carry them into the next
// ruleset. Both read the same listing, so they read it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct cJSON;

namespace config {

struct NftCount {
    uint64_t packets = 0;
    uint64_t bytes = 0;
};

// The identity written in text: its first run of exactly 16 lower-case hex
// digits, or "" when there is none.
std::string_view identityIn(std::string_view text);

// A counter object's packets and bytes; 0 for what is missing or negative.
NftCount countOf(const cJSON *counter);

// An element's key as the ruleset's text writes it: "8080", "5000-5003",
// "00:11:22:33:44:55", "192.168.1.5 . tcp . 80"; "" for a form the
// renderer never writes.
std::string elementKeyText(const cJSON *value);

// Called for what carries an identity, in the listing's order (a chain's
// rules in their order; a set's elements in the kernel's, which is not the
// order they were written in).
class NftListingVisitor {
public:
    // rule: the listing's "rule" object (its "expr" holds the statements).
    virtual void rule(std::string_view chain, std::string_view identity, const cJSON *rule) = 0;
    // element: the element's own object ("val", "comment", "counter").
    virtual void element(std::string_view set, std::string_view identity, const cJSON *element) = 0;
    virtual void namedCounter(std::string_view identity, const cJSON *counter) = 0;

protected:
    ~NftListingVisitor() = default;
};

// False, with why set, when the text is not nft's JSON listing.
bool visitNftListing(const char *json, size_t size, NftListingVisitor &visitor, std::string &why);

}  // namespace config
