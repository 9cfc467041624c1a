// What an apply must change when only set and map elements differ. A
// rendered ruleset reads as its structure (tables, chains with their rules,
// set and map declarations; `#` note lines left out) and the elements of
// each set and map. Two rulesets of one structure differ by elements only,
// and one transaction of element commands turns the one in force into the
// other; any other difference needs the whole text loaded.
#pragma once

#include <string>
#include <vector>

namespace sysconfig {

struct NamedElements {
    std::string table;  // "inet webcfg"
    std::string set;
    bool interval = false;
    std::vector<std::string> elements;  // as written: key, comment, ": value" of a map
};

struct RulesetShape {
    std::string structure;
    std::vector<NamedElements> sets;
};

RulesetShape shapeOf(const std::string &ruleset);

struct ElementChanges {
    std::string commands;  // nft commands: every delete, then every create
    size_t added = 0;
    size_t deleted = 0;
    // How many elements each set of table inet webcfg gains (or, below 0,
    // loses); only sets whose elements change.
    std::vector<std::pair<std::string, long>> webcfgCounts;
    std::string why;  // when there are none to give
};

// False, with why, when the structures differ or an element cannot be
// deleted by itself. The commands delete by key and create
// with the comment and value: `create` fails on a key that is there and
// `delete` on one that is not, so the transaction also checks that the
// kernel holds what `from` says. An element whose key stays but whose
// comment or value changes is deleted and created again.
bool elementChanges(const RulesetShape &from, const RulesetShape &to, ElementChanges &changes);

}  // namespace sysconfig
