// The daemon's TLS identity: a key and certificate given in the settings,
// or, when none are given, an ECDSA P-256 key and a self-signed certificate
// for the router's names and addresses, made at first start and kept 0600
// in the state folder (tls.key, tls.crt).
#pragma once

#include <string>
#include <vector>

namespace webcfgd {

// The protocol versions and ciphers HTTPS offers, in GnuTLS's priority
// syntax (bench/bare_server.cpp offers the same).
inline constexpr const char *kTlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

struct TlsSources {
    std::string keyFile;    // both given, or neither
    std::string certFile;
    std::string stateDir;   // where a made identity is kept
    std::vector<std::string> names;      // DNS names for a made certificate
    std::vector<std::string> addresses;  // IP addresses for it
};

struct TlsIdentity {
    std::string keyPem;
    std::string certPem;      // the server's certificate first, then its chain
    std::string fingerprint;  // SHA-256 of the server's certificate, "AB:CD:..."
};

bool loadTlsIdentity(const TlsSources &sources, TlsIdentity &identity, std::string &error);

// SHA-256 of the first certificate of a PEM text as hex pairs joined by ':'.
std::string certificateFingerprint(const std::string &certPem);

}  // namespace webcfgd
