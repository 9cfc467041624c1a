// What a router and a controller say to each other through an MQTT broker:
// the topics below webcfg/<id>/, the signed push, and the words of the
// state and result messages. Both sides build and read them here, so the
// wire has one description (docs/fleet.md is its guide).
//
// A push travels as {"signed": TEXT, "signature": BASE64}: TEXT is the
// push itself as JSON text, and the Ed25519 signature is over TEXT's bytes
// exactly as they arrive. Nothing is re-serialised before it is checked,
// so any JSON writer can sign and no canonical form of JSON has to agree
// between two programs. The signed push names the router it is for ("to"),
// so a push captured on one router's topic cannot be replayed on another.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSecretKeyBytes = 64;
inline constexpr size_t kSignatureBytes = 64;
// A push carries a whole configuration document: full tables are about
// 340 KB of ruleset, and their document somewhat more. A message larger
// than this is refused unread.
inline constexpr size_t kMaxPushBytes = 2 * 1024 * 1024;
// The window a push asks for, in seconds. Shorter than the administrator's
// safe mode (30 s at least), since the agent's probes are done in a few
// seconds and a rollout waits for the slowest router of each batch.
inline constexpr int kMinConfirmSeconds = 10;
inline constexpr int kMaxConfirmSeconds = 600;
inline constexpr int kDefaultConfirmSeconds = 60;
inline constexpr size_t kMaxProbes = 8;
// seq travels as a JSON number, which is exact below 2^53.
inline constexpr uint64_t kMaxSeq = (uint64_t{1} << 53) - 1;

// A router's id: 1 to 64 of [A-Za-z0-9._-], so that it is one topic level
// and no MQTT wildcard.
bool validRouterId(std::string_view id);

enum class Topic { State, Push, Result };
// "webcfg/<id>/state", "webcfg/<id>/push", "webcfg/<id>/result".
std::string topicOf(std::string_view id, Topic topic);
// The subscription that sees every router's messages of one kind: "webcfg/+/state".
std::string everyRouter(Topic topic);
// The id of "webcfg/<id>/<kind>", or "" when topic is not of that form.
std::string routerOfTopic(std::string_view topic, Topic kind);

// The words of the outcomes in "result" and in the state's "last_push".
inline constexpr char kKept[] = "kept";
inline constexpr char kRolledBack[] = "rolled back";
inline constexpr char kRefused[] = "refused";

// ---- Keys -----------------------------------------------------------------
// A key file holds one line: the key in base64 (32 bytes for the public
// key, 64 for libsodium's secret key, which carries its public half).
bool makeKeyPair(unsigned char publicKey[kPublicKeyBytes], unsigned char secretKey[kSecretKeyBytes]);
std::string keyText(const unsigned char *key, size_t bytes);  // base64 and a newline
// False, with why, when the text is not one base64 key of that many bytes.
bool parseKey(std::string_view text, unsigned char *key, size_t bytes, std::string &why);

// ---- The signed push --------------------------------------------------------
struct Probe {
    std::string tcp;  // "HOST:PORT", "[V6]:PORT"
};

struct Push {
    uint64_t seq = 0;
    std::string to;          // the router it is for
    std::string document;    // the configuration document, as JSON text
    std::string baseDigest;  // "" when the push applies whatever the router holds
    int confirmSeconds = kDefaultConfirmSeconds;
    std::vector<Probe> probes;
};

// The push as JSON text (what "signed" carries). document must be a JSON
// object's text; it is embedded as an object, not as a string.
bool pushText(const Push &push, std::string &text, std::string &why);
// Reads what pushText wrote (or any JSON of that shape). False, with why,
// for a missing or ill-typed member, a bad id, a seq of 0 or past kMaxSeq,
// confirm_seconds out of range, more than kMaxProbes or a bad probe.
bool parsePush(std::string_view text, Push &push, std::string &why);

// {"signed": text, "signature": ...} with the secret key.
std::string seal(const std::string &text, const unsigned char secretKey[kSecretKeyBytes]);

enum class Opened { Ok, NotEnvelope, Unsigned, BadSignature };
// The signed text of a message, only when its signature verifies under
// publicKey. why says what was wrong otherwise ("not a signed envelope",
// "unsigned", "the signature does not verify").
Opened open(std::string_view message, const unsigned char publicKey[kPublicKeyBytes], std::string &text,
            std::string &why);

// Lower-case hex SHA-256 of bytes: the digest of a configuration document
// is that of its text as GET /api/v1/config writes it.
std::string sha256Hex(std::string_view bytes);

// "HOST:PORT" split; false when the port is not 1..65535 or the host is
// empty. "[::1]:80" gives host "::1".
bool splitHostPort(std::string_view text, std::string &host, unsigned &port);

}  // namespace fleet

namespace fleet {

// ---- What a router publishes -------------------------------------------------
struct LastPush {
    uint64_t seq = 0;  // 0: none yet
    std::string outcome;
};

// webcfg/<id>/state, retained. A router that is gone reads {"id", "online": false}
// (its last will), which parseState gives as online false and the rest empty.
struct RouterState {
    std::string id;
    bool online = false;
    unsigned committed = 0;
    unsigned inForce = 0;  // 0: nothing recorded in force
    std::string result;    // the apply's result as /api/status words it
    std::string digest;    // sha256Hex of the configuration document
    bool safe = false;     // a safe-mode window is open
    LastPush lastPush;
    std::string agent;     // the agent's version
};
std::string stateText(const RouterState &state);
std::string offlineStateText(std::string_view id);
bool parseState(std::string_view text, RouterState &state, std::string &why);

// webcfg/<id>/result: the outcome of one push.
struct PushResult {
    uint64_t seq = 0;  // 0 when the push was unreadable (forged, unsigned)
    std::string outcome;
    std::string reason;
    unsigned version = 0;  // the version in force after it
    double seconds = 0;    // from its arrival to its outcome
};
std::string resultText(const PushResult &result);
bool parseResult(std::string_view text, PushResult &result, std::string &why);

}  // namespace fleet
