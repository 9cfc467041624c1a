/*
 * Reads a ruleset's text into a shape, meaning its structure lines plus the element lists of its
 * sets and maps, and works out the nft element commands that lead from one shape to another.
 * shapeOf walks the text line by line and hands each element list to splitElements. elementChanges
 * takes two such shapes, gives up when their structures differ, and otherwise compares the lists
 * set by set. Elements are compared as whole strings, comment and map value included, so an
 * element counts as unchanged only when both texts write it alike.
 */
#include "sysconf/ruleset_diff.h"

#include "sysconf/text_format.h"

#include <algorithm>
#include <string_view>

namespace sysconfig {
namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The element list between `elements = {` and its closing brace, split at
// the commas that are neither quoted nor inside braces (an anonymous set in
// a value). Returns where the list ends, npos when it does not.
size_t splitElements(std::string_view text, size_t from, std::vector<std::string> &out) {
    // The list's own opening brace lies before `from`, so depth 0 is the list itself. `1, { 2, 3
    // }, 4 }` gives "1", "{ 2, 3 }" and "4", and the last brace, met at depth 0, ends the list.
    int depth = 0;
    bool quoted = false;
    size_t start = from;
    for (size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '{') ++depth;
        if ((c == ',' && depth == 0) || (c == '}' && depth == 0)) {
            const std::string_view element = trimmed(text.substr(start, i - start));
            // Empty pieces are dropped, so neither `{ }` nor a trailing comma yields an element.
            if (!element.empty()) out.emplace_back(element);
            start = i + 1;
            if (c == '}') return i;
        }
        if (c == '}') --depth;
    }
    return std::string_view::npos;
}

// The key of an element: what comes before its comment or its map value.
std::string_view keyOf(std::string_view element) {
    bool quoted = false;
    for (size_t i = 0; i < element.size(); ++i) {
        if (element[i] == '"') quoted = !quoted;
        if (quoted || element[i] != ' ') continue;
        const std::string_view rest = element.substr(i);
        if (startsWith(rest, " comment \"") || startsWith(rest, " : ")) return element.substr(0, i);
    }
    return element;
}

// The kernel (6.x, nft 1.0.6) reports a single 65535 deleted from an
// interval set yet keeps it: the last value has no interval end after it.
// Such a delete is left to a full load.
bool deletable(const NamedElements &named, std::string_view key) {
    if (!named.interval) return true;
    const size_t last = key.rfind(" . ");
    return key.substr(last == std::string_view::npos ? 0 : last + 3) != "65535";
}

void command(std::string &out, const char *verb, const NamedElements &where, const std::vector<std::string> &items,
             bool keysOnly) {
    if (items.empty()) return;
    append(out, {verb, " element ", where.table, " ", where.set, " { "});
    for (size_t i = 0; i < items.size(); ++i) append(out, {i ? ", " : "", keysOnly ? keyOf(items[i]) : items[i]});
    out += " }\n";
}

}  // namespace

RulesetShape shapeOf(const std::string &ruleset) {
    RulesetShape shape;
    // Element lines name neither table nor set, so the last headers seen are carried from line to
    // line.
    std::string table, set;
    bool interval = false;
    size_t at = 0;
    while (at < ruleset.size()) {
        size_t end = ruleset.find('\n', at);
        if (end == std::string::npos) end = ruleset.size();
        const std::string_view line(ruleset.data() + at, end - at);
        const std::string_view text = trimmed(line);
        size_t next = end + 1;
        if (startsWith(text, "#") || text.empty()) {
            at = next;
            continue;
        }
        if (startsWith(text, "table ") && text.size() > 8 && text.substr(text.size() - 2) == " {") {
            // Drops the 6 characters of "table " and the 2 of " {": "table inet webcfg {" is 19
            // long, which leaves the 11 of "inet webcfg".
            table = std::string(text.substr(6, text.size() - 8));
        } else if ((startsWith(text, "set ") || startsWith(text, "map ")) && text.back() == '{') {
            set = std::string(trimmed(text.substr(4, text.size() - 5)));
            // Reset for each declaration, or the flag of the set before would stick. The flags
            // line has to stand ahead of the elements, because the value is copied when the list
            // is met.
            interval = false;
        } else if (startsWith(text, "flags ") && text.find("interval") != std::string_view::npos) {
            interval = true;
        } else if (startsWith(text, "elements = {") && !set.empty()) {
            NamedElements named{table, set, interval, {}};
            // `text` is a view into `ruleset`, so the pointer difference is an offset in the whole
            // text; 12 is the length of "elements = {". Splitting the whole text rather than the
            // line lets a list run over several lines.
            const size_t open = static_cast<size_t>(text.data() - ruleset.data()) + 12;
            const size_t close = splitElements(ruleset, open, named.elements);
            if (close != std::string::npos) {
                shape.sets.push_back(std::move(named));
                // Goes on after the line with the closing brace, so no part of the list reaches
                // the structure. A list that never closes is kept as a structure line instead.
                next = ruleset.find('\n', close);
                next = next == std::string::npos ? ruleset.size() : next + 1;
                at = next;
                continue;
            }
        }
        // Lines are stored trimmed, so indentation makes no difference, while a changed set type
        // or flag does.
        append(shape.structure, {text, "\n"});
        at = next;
    }
    return shape;
}

bool elementChanges(const RulesetShape &from, const RulesetShape &to, ElementChanges &changes) {
    changes = {};
    if (from.structure != to.structure) {
        changes.why = "its structure differs from the one in force";
        return false;
    }
    // The address of this one empty vector means "not listed in that shape". A set listed with an
    // empty list returns its own vector and is therefore not diffed a second time by the last
    // loop.
    static const std::vector<std::string> kNone;
    auto find = [](const RulesetShape &shape, const NamedElements &named) -> const std::vector<std::string> & {
        for (const NamedElements &s : shape.sets)
            if (s.table == named.table && s.set == named.set) return s.elements;
        return kNone;
    };
    std::string deletes, creates;
    auto diff = [&](const NamedElements &named, const std::vector<std::string> &before,
                    const std::vector<std::string> &after) {
        std::vector<std::string> old = before, now = after, gone, come;
        // set_difference needs both sides sorted; the copies leave the order in the shapes alone.
        std::sort(old.begin(), old.end());
        std::sort(now.begin(), now.end());
        std::set_difference(old.begin(), old.end(), now.begin(), now.end(), std::back_inserter(gone));
        std::set_difference(now.begin(), now.end(), old.begin(), old.end(), std::back_inserter(come));
        for (const std::string &element : gone)
            if (!deletable(named, keyOf(element))) changes.why = "a single 65535 cannot be deleted from " + named.set;
        // A changed comment alone is one element gone and one come, which records the set with a
        // count of 0.
        if ((!gone.empty() || !come.empty()) && named.table == "inet webcfg")
            changes.webcfgCounts.push_back({named.set, static_cast<long>(come.size()) - static_cast<long>(gone.size())});
        command(deletes, "delete", named, gone, true);
        command(creates, "create", named, come, false);
        changes.deleted += gone.size();
        changes.added += come.size();
    };
    for (const NamedElements &named : to.sets) diff(named, find(from, named), named.elements);
    // Sets whose elements all went: the new text lists none for them.
    for (const NamedElements &named : from.sets)
        if (&find(to, named) == &kNone) diff(named, named.elements, kNone);
    // Deletes go first, so that a key being replaced is free again and a range 80-90 has left its
    // set before an overlapping 85-95 enters. When `why` is set the commands are still filled in,
    // so a caller must go by the result.
    changes.commands = deletes + creates;
    return changes.why.empty();
}

}  // namespace sysconfig
