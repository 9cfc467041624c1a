// webcfg fleet where the controller is left out: the device's build, since
// a router is what the controller drives, not where it runs.
#include "cli/fleet.h"
#include "cli/output.h"

namespace webcfg {

int fleetCommand(Client &, const Arguments &) {
    complain("fleet is not in this build (a router's): run webcfg fleet on another machine");
    return kUsage;
}

}  // namespace webcfg
