// What our tables are, as the kernel dumps them over netlink without
// libnftables: the chains (handle, name, hook, policy, type, flags), the
// rules' handles chain by chain, the sets (handle, name, flags, key and
// data types) and, for table inet webcfg's own sets, how many elements
// each holds. The resolver fills the sets of inet webcfg_dns while it
// resolves, so their elements are not counted. Compared with the dump
// taken right after our last commit, it tells whether anyone but the
// resolver changed our tables since, when the generation alone cannot
// (every one of the resolver's commits moves it).
//
// Not seen: a rule replaced in place (it keeps its handle), an element of
// ours swapped for another by hand (the count stays; the element
// transaction still finds one it deletes that is gone), the resolver's
// elements, counter values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sysconfig {

struct TablesDump {
    std::string structure;    // one line per chain, rule and set
    // "set=N,set=N": table inet webcfg's sets in the kernel's order, each
    // with its elements as written (an interval's end, which the kernel
    // keeps as an element of its own, is not counted)
    std::string counts;
    uint32_t generation = 0;  // the generation it was taken at, before and after alike
};

// False, with why, when the kernel could not be asked or our tables
// changed while they were dumped.
bool dumpOurTables(TablesDump &dump, std::string &why);

// `counts` after an element transaction, which changes nothing else:
// each set's count moved by what it gained or lost. False when a set has
// no count in it.
bool movedCounts(std::string &counts, const std::vector<std::pair<std::string, long>> &moves);

// A short name of a dump's structure (64-bit FNV-1a, hex), as the record keeps it.
std::string tablesDigest(const std::string &structure);

}  // namespace sysconfig
