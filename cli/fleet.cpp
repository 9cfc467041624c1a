// webcfg fleet: its subcommands, and the broker's connection they share.
#include "cli/fleet.h"
#include "cli/output.h"

#include <cstring>

namespace webcfg {
namespace {

// How long the broker has to answer the connection.
constexpr int kConnectSeconds = 10;

int usage(const std::string &message) {
    complain(message);
    return kUsage;
}

}  // namespace

// The broker as the options name it, with the password read from its file
// (its first line). The password stays in memory only as long as libmosquitto
// needs it for the connection.
int connectBroker(const Client &client, FleetSession &session, bool quiet) {
    const FleetOptions &options = client.fleet;
    if (options.broker.empty()) return usage("fleet needs the broker: --broker mqtt://HOST:PORT or $WEBCFG_FLEET_BROKER");
    Broker broker;
    std::string error;
    if (!parseBrokerUrl(options.broker, broker, error)) return usage(error);
    broker.caFile = client.endpoint.caFile;
    broker.user = options.user;
    if (!options.passwordFile.empty()) {
        if (options.user.empty()) return usage("--fleet-password-file goes with --fleet-user");
        if (!readWholeFile(options.passwordFile, broker.password, error)) return usage(error);
        const size_t end = broker.password.find_first_of("\r\n");
        if (end != std::string::npos) {
            explicit_bzero(broker.password.data() + end, broker.password.size() - end);
            broker.password.resize(end);
        }
    }
    const bool connected = session.connect(broker, kConnectSeconds, error);
    explicit_bzero(broker.password.data(), broker.password.size());
    if (!connected) {
        if (!quiet) complain(error);
        return kUnreachable;
    }
    return kDone;
}

int fleetCommand(Client &client, const Arguments &args) {
    const std::string what = args.empty() ? "" : args[0];
    const Arguments rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (what != "push" && client.fleet.rolloutGiven)
        return usage("--to, --all, --canary, --batch, --max-failures, --confirm, --probe and --base-digest are for "
                     "fleet push");
    if (what == "keygen" && rest.size() == 1) return fleetKeygen(rest);
    if ((what == "status" && rest.empty()) || (what == "push" && rest.size() == 1)) {
        return what == "status" ? fleetStatus(client) : fleetPush(client, rest[0]);
    }
    return usage("fleet keygen FILE | fleet status | fleet push DOCUMENT (--to ID[,ID...] | --all)");
}

}  // namespace webcfg
