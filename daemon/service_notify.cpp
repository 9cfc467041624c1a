#include "daemon/service_notify.h"

#ifdef WEBCFG_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace webcfgd {

#ifdef WEBCFG_HAVE_SYSTEMD
// unset_environment 0: $NOTIFY_SOCKET stays for the later STOPPING=1 (the
// manager takes messages from the main process only).
void notifyReady() { sd_notify(0, "READY=1\nSTATUS=Serving"); }
void notifyStopping() { sd_notify(0, "STOPPING=1\nSTATUS=Stopping"); }
#else
void notifyReady() {}
void notifyStopping() {}
#endif

}  // namespace webcfgd
