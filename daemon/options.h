// Command line and environment of webcfgd. Every option has an environment
// variable of its own; the command line wins over the environment.
#pragma once

#include <cstdio>
#include <string>

namespace webcfgd {

struct Options {
    std::string listen = "127.0.0.1:8080";
    std::string listenTls = "127.0.0.1:8443";  // "off": plain HTTP only
    std::string tlsKey;                         // with tlsCert: used instead of a made one
    std::string tlsCert;
    std::string serverNames;                    // comma-separated names of the router
    std::string store = WEBCFG_DEFAULT_STORE;
    std::string module = WEBCFG_DEFAULT_MODULE;
    std::string lanIp;
    std::string lanNetmask;
    std::string webRoot = WEBCFG_DEFAULT_WEB_ROOT;
    std::string sysconfDir = WEBCFG_DEFAULT_SYSCONF_DIR;
    std::string exportFile;  // --export: write the configuration document, exit
    std::string importFile;  // --import: read one into the store, exit
    std::string factoryFile; // imported as "factory settings" while the store has no version
    // The fleet's broker: none, no agent. The password is read from its file.
    std::string fleetBroker;  // mqtt://HOST:PORT or mqtts://HOST:PORT
    std::string fleetId;      // default: the host name
    std::string fleetKey;     // the fleet's public key file
    std::string fleetUser;
    std::string fleetPasswordFile;
    std::string fleetCa;      // the broker's CA (mqtts)
    bool setPassword = false;
    bool fingerprint = false;
    bool openApi = false;  // --openapi: print the API's description, exit
    bool help = false;
};

// Reads the environment, then argv. False with a message on a bad option.
bool parseOptions(int argc, char **argv, Options &options, std::string &error);
void printUsage(std::FILE *out);

// TLS is served unless listenTls is "off" (or empty).
bool tlsWanted(const Options &options);

}  // namespace webcfgd
