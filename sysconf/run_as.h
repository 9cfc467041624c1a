// Who a resolver runs as: its own user, never the daemon's, with at most
// the one capability its job needs. sysconf changes user in the child it
// forks, before exec, because dnsmasq and dnsdist change user themselves
// only when started as root, and under the service sysconf is not root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sysconfig {

struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
    uint64_t capabilities = 0;  // bits by capability number: kept, all others gone
};

inline constexpr uint64_t capabilityBit(int capability) { return uint64_t{1} << capability; }

// The user's uid and primary group; false with why when there is none.
bool lookupRunAs(const std::string &user, RunAs &as, std::string &why);

// In a forked child, before exec: takes the user's uid and group (and no
// other groups), keeps exactly as.capabilities (ambient, so that they
// survive exec; the rest leave the bounding set where sysconf may drop
// them), and forbids new privileges. A child that already is that user
// only loses capabilities. False (errno set) when any step failed: the
// caller must then not exec.
bool becomeInChild(const RunAs &as);

}  // namespace sysconfig
