/*
 * Turns the daemon's options into the settings the server starts with, and prints where it then
 * serves. prepareServing() comes first: it gathers the router's names and, when HTTPS is wanted,
 * hands them with the router's addresses to loadTlsIdentity(), whose key, certificate and
 * fingerprint it passes on. printServing() belongs after the server has started, since it takes
 * the real ports from it.
 */
#include "daemon/transport/serving.h"

#include "daemon/transport/request_checks.h"
#include "daemon/transport/tls.h"
#include "host/ruvo_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace webcfgd {
namespace {

// Cuts at the last colon, so an IPv6 host keeps its own: [::1]:443 gives [::1], then ::1 without
// the brackets. Text with no colon gives an empty host.
std::string hostOfListen(const std::string &listen) {
    const size_t colon = listen.rfind(':');
    std::string host = listen.substr(0, colon == std::string::npos ? 0 : colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return host;
}

// The router's names: its host name, that name in the domains that only a
// local network resolves (mDNS, the home network's own, the common "lan"),
// and those in the settings.
std::vector<std::string> routerNames(const Options &options) {
    std::vector<std::string> names;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0 && host[0] && !hostOf(host).empty()) {
        const std::string name = hostOf(host);
        names.push_back(name);
        // A host name that already has a dot is taken as complete; a bare one, say box, also gives
        // box.local, box.home.arpa and box.lan.
        if (name.find('.') == std::string::npos)
            for (const char *domain : {".local", ".home.arpa", ".lan"}) names.push_back(name + domain);
    }
    size_t start = 0;
    while (start <= options.serverNames.size()) {
        size_t end = options.serverNames.find(',', start);
        if (end == std::string::npos) end = options.serverNames.size();
        const std::string name = hostOf(options.serverNames.substr(start, end - start));
        // Empty pieces and literal addresses are dropped, as these entries end up as DNS names in
        // the certificate.
        if (!name.empty() && canonicalAddress(name).empty()) names.push_back(name);
        start = end + 1;
    }
    return names;
}

}  // namespace

bool prepareServing(const Options &options, const std::string &stateDir, ServeSettings &settings,
                    std::string &fingerprint, std::string &error) {
    settings.listen = options.listen;
    settings.names = routerNames(options);
    fingerprint.clear();
    if (!tlsWanted(options)) return true;
    settings.listenTls = options.listenTls;

    TlsSources sources;
    sources.keyFile = options.tlsKey;
    sources.certFile = options.tlsCert;
    sources.stateDir = stateDir;
    sources.names = settings.names;
    // Goes last, because the first name becomes the common name of a made certificate.
    sources.names.push_back("localhost");
    char lanIp[32] = "";
    getLanIp(lanIp);
    for (const std::string &address : {std::string(lanIp), std::string("127.0.0.1"), std::string("::1"),
                                       hostOfListen(options.listen), hostOfListen(options.listenTls)}) {
        const std::string canonical = canonicalAddress(address);
        if (!canonical.empty() && canonical != "0.0.0.0" && canonical != "::" &&
            std::find(sources.addresses.begin(), sources.addresses.end(), canonical) == sources.addresses.end())
            sources.addresses.push_back(canonical);
    }
    TlsIdentity identity;
    if (!loadTlsIdentity(sources, identity, error)) return false;
    settings.tlsKeyPem = std::move(identity.keyPem);
    settings.tlsCertPem = std::move(identity.certPem);
    fingerprint = identity.fingerprint;
    return true;
}

std::string urlHost(const std::string &listen) {
    const std::string host = hostOfListen(listen);
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

void printServing(const Options &options, const Server &server, const std::string &fingerprint, const char *details) {
    std::printf("webcfgd: serving http://%s:%u/ (%s)\n", urlHost(options.listen).c_str(), server.port(), details);
    // Plain HTTP beyond loopback only points to HTTPS, which then must be
    // reachable from there too.
    if (server.tlsPort() && !isLoopbackAddress(hostOfListen(options.listen)) &&
        isLoopbackAddress(hostOfListen(options.listenTls)))
        std::fprintf(stderr, "webcfgd: warning: HTTP on %s redirects clients beyond loopback to HTTPS, "
                             "which listens on %s only (set --listen-tls)\n",
                     options.listen.c_str(), options.listenTls.c_str());
    if (server.tlsPort())
        std::printf("webcfgd: serving https://%s:%u/ certificate SHA-256 fingerprint %s\n",
                    urlHost(options.listenTls).c_str(), server.tlsPort(), fingerprint.c_str());
}

}  // namespace webcfgd
