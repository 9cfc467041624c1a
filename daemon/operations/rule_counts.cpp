#include "daemon/operations/rule_counts.h"

namespace webcfgd {

bool currentRuleTotals(std::vector<RuleTotals> &out, std::string &why) {
    out.clear();
    why = "not yet";
    return false;
}

}  // namespace webcfgd
