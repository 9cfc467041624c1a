// Tells the service manager how the daemon is doing (Type=notify). Without
// $NOTIFY_SOCKET, or in a build without libsystemd, these do nothing.
#pragma once

namespace webcfgd {

// Serving: the listening socket is open and requests are answered.
void notifyReady();
// Stopping: the daemon has begun to close its server and its store.
void notifyStopping();

}  // namespace webcfgd
