// The daemon serves HTTP without CAP_NET_ADMIN: started with it (the
// service), it first forks a helper that keeps what sysconf needs
// (CAP_NET_ADMIN, CAP_NET_BIND_SERVICE for the resolver's port 53, and
// CAP_SETUID, CAP_SETGID, CAP_KILL to run the resolvers as their own user),
// then keeps only CAP_NET_BIND_SERVICE itself. The helper runs `sysconf
// <command>` for a sysconf that asks over its socket (sysconf/
// privileged_request.h): one of a fixed few commands, for a process of the
// daemon's own user only, with the environment the daemon had at start.
#pragma once

#include <string>

namespace webcfgd {

// Nothing to do (true) when the daemon holds no CAP_NET_ADMIN, or runs as
// root (which regains them at every exec). Else starts
// the helper listening in stateFolder, drops the daemon's capabilities and
// names the socket in the environment its children inherit; false with
// error when any of that failed. Called before any thread starts.
bool startPrivilegedSysconf(const std::string &stateFolder, std::string &error);

}  // namespace webcfgd
