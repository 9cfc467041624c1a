// What the server is told of the router before it starts: its own names,
// where it listens, and its TLS key and certificate.
#pragma once

#include "daemon/options.h"
#include "daemon/transport/server.h"

#include <string>

namespace webcfgd {

// stateDir: the store's folder, where a made TLS identity is kept.
// fingerprint: of the certificate, "" without HTTPS.
bool prepareServing(const Options &options, const std::string &stateDir, ServeSettings &settings,
                    std::string &fingerprint, std::string &error);

// The lines that tell where the daemon serves; the HTTPS one carries the
// certificate's fingerprint, for the administrator to compare.
void printServing(const Options &options, const Server &server, const std::string &fingerprint, const char *details);

}  // namespace webcfgd
