/*
 * Keeps traffic counts running across a reload by writing them into the new ruleset's text. They
 * come from nft's JSON or from saved seeds, and either reader fills the same CarriedCounts.
 * withCounts then feeds the ruleset line by line to a Carrier, which tracks the table and section
 * it is in and inserts a count where a key or identity finds one. Keying numbers and spells its
 * keys from JSON and Carrier from text, so a change to one has to be made in the other too.
 */
#include "sysconf/carried_counts.h"

#include "config/rule_identity.h"
#include "sysconf/text_format.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace sysconfig {
namespace {

std::string ruleKey(std::string_view chain, std::string_view identity, unsigned n) {
    return concat({chain, " ", identity, " #", std::to_string(n)});
}

std::string elementKey(std::string_view set, std::string_view identity, std::string_view key) {
    return concat({set, " ", identity, " =", key});
}

// The listing's rules and elements, keyed as the renderer's text keys them.
class Keying final : public config::NftListingVisitor {
public:
    explicit Keying(CarriedCounts &counts) : counts_(counts) {}

    void rule(std::string_view chain, std::string_view identity, const cJSON *rule) override {
        // The number is taken before a counter is looked for, so a rule without one still uses up
        // its place. With two rules of one identity in a chain, the first uncounted, the second is
        // #1 here and also in Carrier::rule.
        const std::string key = ruleKey(chain, identity, ordinals_[concat({chain, " ", identity})]++);
        const cJSON *statement = nullptr;
        cJSON_ArrayForEach(statement, cJSON_GetObjectItemCaseSensitive(rule, "expr")) {
            const cJSON *counter = cJSON_GetObjectItemCaseSensitive(statement, "counter");
            if (!cJSON_IsObject(counter)) continue;
            counts_.byKey[key] = config::countOf(counter);
            return;
        }
    }
    void element(std::string_view set, std::string_view identity, const cJSON *element) override {
        const std::string value = config::elementKeyText(cJSON_GetObjectItemCaseSensitive(element, "val"));
        const cJSON *counter = cJSON_GetObjectItemCaseSensitive(element, "counter");
        if (!value.empty() && cJSON_IsObject(counter))
            counts_.byKey[elementKey(set, identity, value)] = config::countOf(counter);
    }
    void namedCounter(std::string_view, const cJSON *) override {}

private:
    CarriedCounts &counts_;
    std::unordered_map<std::string, unsigned> ordinals_;
};

bool isIdentity(const char *text) {
    size_t n = 0;
    for (; text[n]; ++n)
        if (!((text[n] >= '0' && text[n] <= '9') || (text[n] >= 'a' && text[n] <= 'f'))) return false;
    return n == config::kRuleIdentityLength;
}

// A count as counters.json keeps it: a whole number from 0 to 2^64.
bool countIn(const cJSON *entry, const char *name, uint64_t &out) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(entry, name);
    if (!cJSON_IsNumber(item)) return false;
    const double value = item->valuedouble;
    // The first test is written as a negated >= so that NaN fails it too. 2^64 itself is refused,
    // because converting a double that does not fit uint64_t is undefined; 12.5 fails the floor
    // test.
    if (!(value >= 0) || value >= 18446744073709551616.0 || std::floor(value) != value) return false;
    out = static_cast<uint64_t>(value);
    return true;
}

// Where on a rule's line its counter statement is: the word "counter"
// outside quotes (an interface's name is quoted) before the comment.
size_t counterWord(std::string_view line, size_t end) {
    bool quoted = false;
    for (size_t i = 0; i < end; ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (quoted || (i > 0 && line[i - 1] != ' ' && line[i - 1] != '\t')) continue;
        // Gives the position just after the word, so that the numbers go between it and the space
        // or newline that follows. With "counter accept" at 10 the result is 17, and the line
        // becomes "counter packets 5 bytes 300 accept".
        if (line.substr(i, 8) == "counter " || line.substr(i, 8) == "counter\n") return i + 7;
    }
    return std::string_view::npos;
}

std::string countText(const config::NftCount &count) {
    return concat({" packets ", std::to_string(count.packets), " bytes ", std::to_string(count.bytes)});
}

constexpr std::string_view kComment = " comment \"";

// The identity in the comment at the end of a line, and where the comment
// begins; npos when there is none.
size_t commentOf(std::string_view line, std::string_view &identity) {
    const size_t at = line.find(kComment);
    if (at == std::string_view::npos) return at;
    const size_t from = at + kComment.size();
    const size_t to = line.find('"', from);
    // Without a closing quote the rest of the line is taken as the comment. When no identity is
    // found in it the line counts as having no comment, and the callers copy it unchanged.
    identity = config::identityIn(line.substr(from, to == std::string_view::npos ? to : to - from));
    return identity.empty() ? std::string_view::npos : at;
}

// Walks the text of table inet webcfg as the renderer writes it (a section
// a line "\tchain NAME {", "\tset NAME {" or "\tmap NAME {", its body
// indented by two tabs, a set's elements by three) and gives each counted
// rule and element its count.
class Carrier {
public:
    explicit Carrier(const CarriedCounts &counts) : counts_(counts) {}

    // Lines must come in order and with their newlines: each is read by the state the earlier ones
    // left, and several are matched whole. Structural lines change that state and are copied as
    // they are; only rule() and element() can add to a line.
    void line(std::string_view text, std::string &out) {
        if (text == "table inet webcfg {\n") ours_ = true;
        else if (text == "}\n") ours_ = false, section_ = kNone;
        if (!ours_) return out.append(text), void();
        if (startsWith(text, "\tchain ")) open(kChain, text.substr(7));
        else if (startsWith(text, "\tset ") || startsWith(text, "\tmap ")) open(kSet, text.substr(5));
        else if (text == "\t}\n") section_ = kNone;
        else if (section_ == kSet && text == "\t\tcounter\n") setCounted_ = true;
        else if (section_ == kSet && startsWith(text, "\t\t\t")) return element(text, out);
        else if (section_ == kChain && startsWith(text, "\t\t") && !startsWith(text, "\t\t#")) return rule(text, out);
        out.append(text);
    }

private:
    enum Section { kNone, kChain, kSet };

    static bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

    void open(Section section, std::string_view rest) {
        section_ = section;
        // The rest reads "NAME {", so the cut at the first space leaves the name that goes into
        // the keys.
        name_ = std::string(rest.substr(0, rest.find(' ')));
        setCounted_ = false;
    }

    // The key's count; else, for a seeded identity, its whole count on its
    // first counted place.
    const config::NftCount *countOf(const std::string &key, std::string_view identity) {
        if (auto found = counts_.byKey.find(key); found != counts_.byKey.end()) return &found->second;
        const auto seeded = counts_.byIdentity.find(std::string(identity));
        // The insert succeeds once for an identity in the whole ruleset. With 10 packets seeded
        // and two counted rules of that identity, the first gets 10 and the second nullptr, so the
        // sum stays 10.
        if (seeded == counts_.byIdentity.end() || !seeded_.insert(seeded->first).second) return nullptr;
        return &seeded->second;
    }

    // A zero count is written as none, so that a ruleset that carries
    // nothing is the text the renderer gave.
    static void put(std::string_view text, size_t at, std::string_view word, const config::NftCount *count,
                    std::string &out) {
        if (!count || (count->packets == 0 && count->bytes == 0)) return out.append(text), void();
        append(out, {text.substr(0, at), word, countText(*count), text.substr(at)});
    }

    void rule(std::string_view text, std::string &out) {
        std::string_view identity;
        const size_t comment = commentOf(text, identity);
        if (comment == std::string_view::npos) return out.append(text), void();
        // Has to stay ahead of the counterWord test: uncounted rules would otherwise shift the
        // numbers away from those of the listing.
        const unsigned n = ordinals_[concat({name_, " ", identity})]++;
        const size_t word = counterWord(text, comment);
        if (word == std::string_view::npos) return out.append(text), void();
        // The line already has its "counter", so no word is added. countOf is reached only for
        // counted rules, which keeps an uncounted one from using up the seed.
        put(text, word, "", countOf(ruleKey(name_, identity, n), identity), out);
    }

    void element(std::string_view text, std::string &out) {
        std::string_view identity;
        const size_t comment = commentOf(text, identity);
        if (!setCounted_ || comment == std::string_view::npos) return out.append(text), void();
        put(text, comment, " counter", countOf(elementKey(name_, identity, text.substr(3, comment - 3)), identity), out);
    }

    const CarriedCounts &counts_;
    bool ours_ = false;
    Section section_ = kNone;
    std::string name_;
    bool setCounted_ = false;
    std::unordered_map<std::string, unsigned> ordinals_;
    std::unordered_set<std::string> seeded_;
};

}  // namespace

bool readListedCounts(const char *json, size_t size, CarriedCounts &counts, std::string &why) {
    Keying keying(counts);
    return config::visitNftListing(json, size, keying, why);
}

bool readSeedCounts(const char *text, size_t size, CarriedCounts &counts, std::string &why) {
    std::unique_ptr<cJSON, void (*)(cJSON *)> root(cJSON_ParseWithLength(text, size), cJSON_Delete);
    const cJSON *version = cJSON_GetObjectItemCaseSensitive(root.get(), "version");
    const cJSON *rules = cJSON_GetObjectItemCaseSensitive(root.get(), "rules");
    if (!cJSON_IsObject(root.get()) || !cJSON_IsNumber(version) || version->valuedouble != 1 ||
        !cJSON_IsObject(rules)) {
        why = "it is not JSON of version 1 with an object of rules";
        return false;
    }
    // Filled apart and moved in only after every member has passed, so a bad member leaves counts
    // as it was.
    std::unordered_map<std::string, config::NftCount> seeded;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, rules) {
        config::NftCount count;
        if (!isIdentity(entry->string) || !countIn(entry, "packets", count.packets) ||
            !countIn(entry, "bytes", count.bytes)) {
            why = "a member of its rules is not an identity of 16 hex digits with whole packets and bytes";
            return false;
        }
        seeded[entry->string] = count;
    }
    counts.byIdentity = std::move(seeded);
    return true;
}

std::string withCounts(const std::string &ruleset, const CarriedCounts &counts) {
    if (counts.empty()) return ruleset;
    std::string out;
    out.reserve(ruleset.size() + ruleset.size() / 8);
    Carrier carrier(counts);
    size_t start = 0;
    while (start < ruleset.size()) {
        size_t end = ruleset.find('\n', start);
        // One past the newline, so each line keeps its own; a last line without one is passed on
        // as it is.
        end = end == std::string::npos ? ruleset.size() : end + 1;
        carrier.line(std::string_view(ruleset).substr(start, end - start), out);
        start = end;
    }
    return out;
}

}  // namespace sysconfig
