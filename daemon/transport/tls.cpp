/*
 * Supplies the key and certificate for HTTPS, either read from the files the administrator names
 * or kept in the state folder and made there when needed. loadTlsIdentity() drives it: it reads a
 * pair, has GnuTLS try it, makes and stores a self-signed one if the kept pair is absent or
 * refused, and ends with the certificate's fingerprint. Failures travel as a false result with a
 * text in error.
 */
#include "daemon/transport/tls.h"

#include "daemon/operations/state_dir.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace webcfgd {
namespace {

constexpr const char *kKeyName = "tls.key";
constexpr const char *kCertName = "tls.crt";
// A made certificate is good for ten years (a router's own, checked by its
// fingerprint, not by a public authority).
constexpr time_t kValidity = 10 * 365 * 24 * 3600;

struct KeyDeleter { void operator()(gnutls_x509_privkey_int *k) const { gnutls_x509_privkey_deinit(k); } };
struct CertDeleter { void operator()(gnutls_x509_crt_int *c) const { gnutls_x509_crt_deinit(c); } };
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;
using Cert = std::unique_ptr<gnutls_x509_crt_int, CertDeleter>;

// Takes ownership of the buffer a GnuTLS export allocated and frees it whether or not the export
// succeeded. A failed export gives an empty string, which is what makeIdentity() tests for.
std::string exported(int status, gnutls_datum_t &datum) {
    std::string text;
    if (status == GNUTLS_E_SUCCESS) text.assign(reinterpret_cast<const char *>(datum.data), datum.size);
    gnutls_free(datum.data);
    return text;
}

// Borrows the string's bytes without copying, so the string must outlive the datum and stay
// unchanged. The cast is there only because the datum's pointer type is not const.
gnutls_datum_t datumOf(const std::string &text) {
    return gnutls_datum_t{reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
                          static_cast<unsigned>(text.size())};
}

bool fail(std::string &error, const std::string &what, int status) {
    error = what + ": " + gnutls_strerror(status);
    return false;
}

// Where time_t has 32 bits, a late expiry is held at its largest value instead of wrapping to a
// negative time: 1900000000 plus ten years (315360000) is 2215360000, which becomes 2147483647.
time_t clampTime(long long when) {
    if (sizeof(time_t) < 8 && when > INT_MAX) return static_cast<time_t>(INT_MAX);
    return static_cast<time_t>(when);
}

// Builds a P-256 key and a certificate signed with that same key, both as PEM text in identity.
// Nothing is written to disk here. The Key and Cert owners release the GnuTLS objects on each
// early return.
bool makeIdentity(const TlsSources &sources, TlsIdentity &identity, std::string &error) {
    gnutls_x509_privkey_t rawKey = nullptr;
    int status = gnutls_x509_privkey_init(&rawKey);
    if (status < 0) return fail(error, "cannot make a key", status);
    Key key(rawKey);
    status = gnutls_x509_privkey_generate2(rawKey, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                           0, nullptr, 0);
    if (status < 0) return fail(error, "cannot make a key", status);

    gnutls_x509_crt_t rawCert = nullptr;
    status = gnutls_x509_crt_init(&rawCert);
    if (status < 0) return fail(error, "cannot make a certificate", status);
    Cert cert(rawCert);
    unsigned char serial[16];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive number
    // Held as long long so that adding the validity cannot overflow a 32-bit time_t before
    // clampTime() sees it.
    const long long now = static_cast<long long>(std::time(nullptr));
    const std::string commonName = sources.names.empty() ? "router" : sources.names.front();
    unsigned char keyId[64];
    size_t keyIdSize = sizeof keyId;
    // A braced list is evaluated from first to last, so the key is set before its id is read. The
    // calls all run, and the loop below reports the first failure. The start time lies an hour
    // back, so a client with a slightly slow clock still accepts the certificate.
    const int steps[] = {
        gnutls_x509_crt_set_version(rawCert, 3),
        gnutls_x509_crt_set_serial(rawCert, serial, sizeof serial),
        gnutls_x509_crt_set_activation_time(rawCert, clampTime(now - 3600)),
        gnutls_x509_crt_set_expiration_time(rawCert, clampTime(now + kValidity)),
        gnutls_x509_crt_set_dn_by_oid(rawCert, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                      static_cast<unsigned>(commonName.size())),
        gnutls_x509_crt_set_key(rawCert, rawKey),
        gnutls_x509_crt_set_basic_constraints(rawCert, 0, -1),
        gnutls_x509_crt_set_key_usage(rawCert, GNUTLS_KEY_DIGITAL_SIGNATURE),
        gnutls_x509_crt_set_key_purpose_oid(rawCert, GNUTLS_KP_TLS_WWW_SERVER, 0),
        gnutls_x509_crt_get_key_id(rawCert, 0, keyId, &keyIdSize),
    };
    for (int step : steps)
        if (step < 0) return fail(error, "cannot make a certificate", step);
    status = gnutls_x509_crt_set_subject_key_id(rawCert, keyId, keyIdSize);
    // Once status is negative the remaining names and addresses are skipped, and the error
    // survives until the check after signing. The append flag keeps the entries added before.
    for (const std::string &name : sources.names)
        if (status >= 0)
            status = gnutls_x509_crt_set_subject_alt_name(rawCert, GNUTLS_SAN_DNSNAME, name.data(),
                                                          static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
    for (const std::string &address : sources.addresses) {
        unsigned char raw[16];
        size_t size = 0;
        if (inet_pton(AF_INET, address.c_str(), raw) == 1) size = 4;
        else if (inet_pton(AF_INET6, address.c_str(), raw) == 1) size = 16;
        if (size && status >= 0)
            status = gnutls_x509_crt_set_subject_alt_name(rawCert, GNUTLS_SAN_IPADDRESS, raw,
                                                          static_cast<unsigned>(size), GNUTLS_FSAN_APPEND);
    }
    // Signing comes after the last field is set, because the signature covers them all. The
    // certificate is passed as its own issuer, which makes it self-signed.
    if (status >= 0) status = gnutls_x509_crt_sign2(rawCert, rawCert, rawKey, GNUTLS_DIG_SHA256, 0);
    if (status < 0) return fail(error, "cannot make a certificate", status);

    gnutls_datum_t out{};
    identity.keyPem = exported(gnutls_x509_privkey_export2_pkcs8(rawKey, GNUTLS_X509_FMT_PEM, nullptr,
                                                                 GNUTLS_PKCS_PLAIN, &out), out);
    // Cleared so that a failing second export cannot leave exported() the first buffer to free
    // again.
    out = {};
    identity.certPem = exported(gnutls_x509_crt_export2(rawCert, GNUTLS_X509_FMT_PEM, &out), out);
    if (identity.keyPem.empty() || identity.certPem.empty()) {
        error = "cannot write out the key and certificate";
        return false;
    }
    return true;
}

// Whether the key and certificate belong together and GnuTLS takes them as
// the server will.
bool usable(const TlsIdentity &identity, std::string &error) {
    gnutls_certificate_credentials_t credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
        error = "out of memory";
        return false;
    }
    const gnutls_datum_t cert = datumOf(identity.certPem), key = datumOf(identity.keyPem);
    // Loading the pair into throwaway credentials makes GnuTLS parse both and compare them. The
    // credentials are freed before status is looked at, so both outcomes release them.
    const int status = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_certificate_free_credentials(credentials);
    if (status < 0) return fail(error, "the key and certificate cannot be used", status);
    return true;
}

}  // namespace

// Gives the SHA-256 of the certificate as 32 upper-case hex pairs joined by colons, 95 characters
// in all, or an empty string on failure.
std::string certificateFingerprint(const std::string &certPem) {
    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) < 0) return "";
    Cert cert(raw);
    const gnutls_datum_t pem = datumOf(certPem);
    if (gnutls_x509_crt_import(raw, &pem, GNUTLS_X509_FMT_PEM) < 0) return "";
    unsigned char digest[32];
    size_t size = sizeof digest;
    if (gnutls_x509_crt_get_fingerprint(raw, GNUTLS_DIG_SHA256, digest, &size) < 0 || size != sizeof digest) return "";
    std::string text;
    char pair[4];
    for (size_t i = 0; i < size; ++i) {
        // Each pair after the first brings its colon along: bytes 0A and FF give 0A:FF. Colon, two
        // digits and the final null fill the 4 bytes of pair.
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
        text += pair;
    }
    return text;
}

bool loadTlsIdentity(const TlsSources &sources, TlsIdentity &identity, std::string &error) {
    identity = TlsIdentity{};
    // True when just one of the two is given.
    if (sources.keyFile.empty() != sources.certFile.empty()) {
        error = "give both a TLS key and a certificate, or neither";
        return false;
    }
    if (!sources.keyFile.empty()) {
        if (!readSmallFile(sources.keyFile, identity.keyPem)) {
            error = "cannot read the TLS key " + sources.keyFile;
            return false;
        }
        if (!readSmallFile(sources.certFile, identity.certPem)) {
            error = "cannot read the TLS certificate " + sources.certFile;
            return false;
        }
    } else {
        const std::string keyFile = sources.stateDir + "/" + kKeyName, certFile = sources.stateDir + "/" + kCertName;
        // A kept pair is used as it is, so its fingerprint stays the same from one start to the
        // next; the names and addresses in sources matter only when a new pair is made.
        const bool kept = readSmallFile(keyFile, identity.keyPem) && readSmallFile(certFile, identity.certPem);
        // If an earlier run stopped between the two writes below, the certificate is missing or
        // does not match the new key, and both are made again. A refused kept pair leaves its text
        // in error, so callers go by the result.
        if (!kept || !usable(identity, error)) {
            // The key goes first: a certificate on disk always has its key.
            if (!makeIdentity(sources, identity, error) || !writePrivateFile(keyFile, identity.keyPem, error) ||
                !writePrivateFile(certFile, identity.certPem, error))
                return false;
            std::fprintf(stderr, "webcfgd: made a TLS key and self-signed certificate in %s\n",
                         sources.stateDir.c_str());
        }
    }
    // For files the administrator named this is the only trial, and a refused pair ends in an
    // error: those files are never replaced.
    if (!usable(identity, error)) return false;
    identity.fingerprint = certificateFingerprint(identity.certPem);
    if (identity.fingerprint.empty()) {
        error = "cannot read the TLS certificate";
        return false;
    }
    return true;
}

}  // namespace webcfgd
