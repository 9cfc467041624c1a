// webcfg fleet: the controller of routers that take their configuration
// from an MQTT broker (docs/fleet.md). It keeps nothing of its own: what it
// knows of the fleet is what the broker retains.
#pragma once

#include "cli/client.h"
#include "cli/fleet_session.h"
#include "fleet/protocol.h"

#include <map>
#include <string>

namespace webcfg {

// `fleet keygen|status|push ...`: args are those after "fleet".
int fleetCommand(Client &client, const Arguments &args);

// ---- What the parts share --------------------------------------------------------------

// A router as its retained state shows it, and that state's text.
struct SeenRouter {
    fleet::RouterState state;
    std::string text;
};
using SeenFleet = std::map<std::string, SeenRouter>;  // by id

// Every router's retained state: they come right after the SUBACK, so the
// collection ends kQuietMs after the last one (or after the SUBACK), and
// after kMostSeconds whatever still comes.
inline constexpr int kQuietMs = 300;
inline constexpr int kMostSeconds = 10;
inline constexpr size_t kMostRouters = 100000;
bool readFleet(FleetSession &session, SeenFleet &seen, std::string &error);

// Connects session to the broker the options name: kDone, or the exit
// status after saying what is wrong.
// quiet: says nothing when the broker does not answer (a retry).
int connectBroker(const Client &client, FleetSession &session, bool quiet = false);

int fleetKeygen(const Arguments &args);
int fleetStatus(const Client &client);
int fleetPush(const Client &client, const std::string &documentFile);

}  // namespace webcfg
