// The daemon's TLS identity: a key and certificate given in the settings,
// or, when none are given, an ECDSA P-256 key and a self-signed certificate
// for the router's names and addresses, made at first start and kept 0600
// in the state folder (tls.key, tls.crt).
#pragma once

#include <string>
#include <vector>

namespace webcfgd {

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

// What the HTTPS listeners offer: TLS 1.3 and 1.2, and in 1.2 only AEAD
// suites (AES-GCM, ChaCha20-Poly1305): no CBC suite with its separate MAC,
// whose padding checks have been attacked again and again. In GnuTLS's
// priority syntax; bench/bare_server.cpp offers the same.
inline constexpr const char *kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-MAC-ALL:+AEAD";

bool loadTlsIdentity(const TlsSources &sources, TlsIdentity &identity, std::string &error);

// SHA-256 of the first certificate of a PEM text as hex pairs joined by ':'.
std::string certificateFingerprint(const std::string &certPem);

}  // namespace webcfgd
