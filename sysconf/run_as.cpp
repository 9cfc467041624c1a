/*
 * Looks up a resolver's account and turns a forked child into it with a chosen set of
 * capabilities. becomeInChild depends on its order, because changing user and setting the
 * capabilities take away rights that earlier steps use. A failure midway leaves the child half
 * changed.
 */
#include "sysconf/run_as.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace sysconfig {

bool lookupRunAs(const std::string &user, RunAs &as, std::string &why) {
    errno = 0;
    const passwd *entry = ::getpwnam(user.c_str());
    if (!entry) {
        why = "the resolvers' user " + user + " does not exist (resolver_user in sysconf.conf)";
        return false;
    }
    as.uid = entry->pw_uid;
    as.gid = entry->pw_gid;
    return true;
}

bool becomeInChild(const RunAs &as) {
    if (as.uid == 0) {  // a resolver never runs as root
        errno = EPERM;
        return false;
    }
    const bool change = ::getuid() != as.uid || ::geteuid() != as.uid || ::getgid() != as.gid;
    // Without this, leaving uid 0 would empty the permitted set and capset could not restore the
    // capability to keep.
    if (change && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
    // Without CAP_SETPCAP the bounding set stays as it is; with no new
    // privileges allowed, what it still holds can never be gained.
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        if (!(as.capabilities & capabilityBit(cap))) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    if (change) {
        const gid_t groups[] = {as.gid};
        // Groups go before the uid, since a process that has given up root may no longer change
        // them.
        if (::setgroups(1, groups) != 0 || ::setresgid(as.gid, as.gid, as.gid) != 0 ||
            ::setresuid(as.uid, as.uid, as.uid) != 0)
            return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int i = 0; i < 2; ++i) {
        // Capabilities fill two 32-bit words: number 33 is bit 1 of data[1].
        const uint32_t bits = static_cast<uint32_t>(as.capabilities >> (32 * i));
        data[i].effective = data[i].permitted = data[i].inheritable = bits;
    }
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
    // The kernel raises an ambient capability only if it is permitted and inheritable, so capset
    // has to come first.
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        if ((as.capabilities & capabilityBit(cap)) && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            return false;
    if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return false;
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

}  // namespace sysconfig
