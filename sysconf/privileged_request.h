// sysconf run by a privileged helper for a daemon that gave up CAP_NET_ADMIN.
//
// The daemon, when it starts with CAP_NET_ADMIN (the service), forks a small
// helper that keeps the capabilities sysconf needs, then drops them itself
// (daemon/privileged_sysconf.*). It names the helper's socket in
// WEBCFG_SYSCONF_BROKER, which every sysconf it starts (the module's
// `system("sysconf firewall")`, the counters' listing) inherits: such a
// sysconf does not run the command itself but asks the helper to, handing
// over its standard output and error, and ends with the status the
// helper's sysconf ended with.
#pragma once

namespace sysconfig {

inline constexpr const char *kBrokerVariable = "WEBCFG_SYSCONF_BROKER";
inline constexpr const char *kBrokerSocketName = "sysconf.socket";  // in the store's folder

// The commands the helper runs, as sysconf's words after its name joined by
// '\n'; any other request is refused.
inline constexpr const char *kBrokeredCommands[] = {"firewall", "firewall\n--full", "counters"};

// One request: the words (at most 63 bytes) with, as ancillary data, the
// asker's standard output and error. One reply: the exit status, one byte.
inline constexpr unsigned kRequestLimit = 64;

// Asks the helper at socketPath to run sysconf with argv[1..]; returns the
// status to exit with (1 with a message when the helper cannot be reached).
int forwardToBroker(const char *socketPath, int argc, char **argv);

}  // namespace sysconfig
