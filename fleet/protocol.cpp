/*
 * Builds and reads the JSON messages between controller and router with cJSON, and signs and
 * verifies pushes with libsodium. A controller passes the text from pushText to seal; a router
 * runs open on the message first and gives parsePush only the text that open returns. State and
 * result messages have their own writer and reader pairs and carry no signature. The parse
 * functions reset their output once the body proves to be an object, so after a false return it
 * may be partly filled.
 */
#include "fleet/protocol.h"

#include <sodium.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fleet {
namespace {

constexpr char kRoot[] = "webcfg/";
// Indexed by the numeric value of Topic, so the order must match the enum.
constexpr const char *kTopicNames[] = {"state", "push", "result"};

// A JSON text's member, or nullptr.
struct Json {
    // Owned: the destructor frees the whole tree, so a tree handed to another owner must be
    // cleared here first. It is nullptr when the text does not parse, which the cJSON_IsObject
    // checks turn into a refusal.
    cJSON *root = nullptr;
    explicit Json(std::string_view text) : root(cJSON_ParseWithLength(text.data(), text.size())) {}
    explicit Json(cJSON *made) : root(made) {}
    ~Json() { cJSON_Delete(root); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
};

// Leaves item with its owner and frees cJSON's buffer after copying it. A failed print gives "".
std::string printed(cJSON *item) {
    char *text = cJSON_PrintUnformatted(item);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

// A whole number in 0..limit.
bool wholeNumber(const cJSON *item, double limit, uint64_t &out) {
    if (!cJSON_IsNumber(item)) return false;
    const double value = item->valuedouble;
    // Written as !(value >= 0) so that NaN, for which every ordered comparison is false, is
    // refused too. The range is settled before the cast, since converting an out-of-range double
    // to an integer is undefined.
    if (!(value >= 0) || value > limit || std::floor(value) != value) return false;
    out = static_cast<uint64_t>(value);
    return true;
}

// Leaves out untouched on failure; callers with optional members ignore the return value and keep
// their default.
bool text(const cJSON *object, const char *name, std::string &out) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsString(item)) return false;
    out = item->valuestring;
    return true;
}

bool fail(std::string &why, const char *what) {
    why = what;
    return false;
}

}  // namespace

bool validRouterId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

// Does not check id, which lets everyRouter pass the "+" wildcard through. A caller with a
// router's id validates it beforehand.
std::string topicOf(std::string_view id, Topic topic) {
    std::string out = kRoot;
    out.append(id);
    out += '/';
    out += kTopicNames[static_cast<int>(topic)];
    return out;
}

std::string everyRouter(Topic topic) { return topicOf("+", topic); }

std::string routerOfTopic(std::string_view topic, Topic kind) {
    const std::string_view root = kRoot;
    if (topic.substr(0, root.size()) != root) return "";
    topic.remove_prefix(root.size());
    const size_t slash = topic.find('/');
    // Everything after the first slash must equal the kind, so "webcfg/r1/push/x" fails: "push/x"
    // is not "push".
    if (slash == std::string_view::npos || topic.substr(slash + 1) != kTopicNames[static_cast<int>(kind)]) return "";
    const std::string_view id = topic.substr(0, slash);
    return validRouterId(id) ? std::string(id) : std::string();
}

bool makeKeyPair(unsigned char publicKey[kPublicKeyBytes], unsigned char secretKey[kSecretKeyBytes]) {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    return sodium_init() >= 0 && crypto_sign_keypair(publicKey, secretKey) == 0;
}

std::string keyText(const unsigned char *key, size_t bytes) {
    char encoded[sodium_base64_ENCODED_LEN(kSecretKeyBytes, sodium_base64_VARIANT_ORIGINAL)];
    // The buffer is sized for 64 bytes, the longest input used here; that becomes 88 base64
    // characters, and a 32-byte key 44.
    if (bytes > kSecretKeyBytes) return "";
    sodium_bin2base64(encoded, sizeof encoded, key, bytes, sodium_base64_VARIANT_ORIGINAL);
    std::string out = encoded;
    out += '\n';
    return out;
}

// Trailing line ends and spaces are dropped because keyText ends its line with a newline. key may
// be partly written when this returns false.
bool parseKey(std::string_view text, unsigned char *key, size_t bytes, std::string &why) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    size_t length = 0;
    const char *end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character without failing, so end
    // must be compared with the end of the text. The length test catches keys that are too short;
    // ones that are too long overflow the buffer limit and fail the call itself.
    if (sodium_base642bin(key, bytes, text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != bytes) {
        why = "not a base64 key of " + std::to_string(bytes) + " bytes";
        return false;
    }
    return true;
}

bool pushText(const Push &push, std::string &out, std::string &why) {
    Json document(push.document);
    if (!cJSON_IsObject(document.root)) return fail(why, "the document is not a JSON object");
    Json root(cJSON_CreateObject());
    cJSON_AddNumberToObject(root.root, "seq", static_cast<double>(push.seq));
    cJSON_AddStringToObject(root.root, "to", push.to.c_str());
    cJSON_AddItemToObject(root.root, "document", document.root);
    // The document now belongs to root. Without this reset both destructors would free it.
    document.root = nullptr;
    // Left out when empty, because parsePush accepts an absent base_digest but refuses one that is
    // not 64 characters long.
    if (!push.baseDigest.empty()) cJSON_AddStringToObject(root.root, "base_digest", push.baseDigest.c_str());
    cJSON_AddNumberToObject(root.root, "confirm_seconds", push.confirmSeconds);
    cJSON *probes = cJSON_AddArrayToObject(root.root, "probes");
    for (const Probe &probe : push.probes) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "tcp", probe.tcp.c_str());
        cJSON_AddItemToArray(probes, item);
    }
    out = printed(root.root);
    // What is sent is read back as a router will, so a controller never
    // signs a push every router refuses.
    Push back;
    // Range errors surface here: a confirmSeconds of 5 is written above and refused now. out is
    // already filled by then, so callers must go by the return value.
    return parsePush(out, back, why);
}

bool parsePush(std::string_view body, Push &push, std::string &why) {
    Json json(body);
    const cJSON *root = json.root;
    if (!cJSON_IsObject(root)) return fail(why, "the push is not a JSON object");
    // Resetting first gives absent optional members their defaults, such as 60 for confirmSeconds,
    // and drops probes left from an earlier use.
    push = Push{};
    if (!wholeNumber(cJSON_GetObjectItemCaseSensitive(root, "seq"), static_cast<double>(kMaxSeq), push.seq) ||
        push.seq == 0)
        return fail(why, "seq is not a whole number from 1 to 2^53 - 1");
    if (!text(root, "to", push.to) || !validRouterId(push.to)) return fail(why, "to is not a router's id");
    const cJSON *document = cJSON_GetObjectItemCaseSensitive(root, "document");
    if (!cJSON_IsObject(document)) return fail(why, "document is not a JSON object");
    // This is cJSON's compact rendering of the parsed object, not the sender's bytes, so spacing
    // may differ from what was signed. The const_cast serves a call that only reads.
    push.document = printed(const_cast<cJSON *>(document));
    const cJSON *base = cJSON_GetObjectItemCaseSensitive(root, "base_digest");
    // An explicit null counts as absent here.
    if (base && !cJSON_IsNull(base)) {
        if (!text(root, "base_digest", push.baseDigest) || push.baseDigest.size() != 64 ||
            push.baseDigest.find_first_not_of("0123456789abcdef") != std::string::npos)
            return fail(why, "base_digest is not a SHA-256 in lower-case hex");
    }
    const cJSON *confirm = cJSON_GetObjectItemCaseSensitive(root, "confirm_seconds");
    // Unlike base_digest, an explicit null is refused: the member exists but is not a number.
    if (confirm) {
        uint64_t seconds = 0;
        if (!wholeNumber(confirm, kMaxConfirmSeconds, seconds) || seconds < kMinConfirmSeconds)
            return fail(why, "confirm_seconds is not a whole number from 10 to 600");
        push.confirmSeconds = static_cast<int>(seconds);
    }
    const cJSON *probes = cJSON_GetObjectItemCaseSensitive(root, "probes");
    if (probes && !cJSON_IsArray(probes)) return fail(why, "probes is not a list");
    // An absent list has size 0 and the loop below runs zero times, so probes stays empty.
    if (cJSON_GetArraySize(probes) > static_cast<int>(kMaxProbes)) return fail(why, "more than 8 probes");
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, probes) {
        Probe probe;
        std::string host;
        unsigned port = 0;
        // The split only tests the form; host and port are discarded and the probe keeps its
        // original text.
        if (!cJSON_IsObject(item) || !text(item, "tcp", probe.tcp) || !splitHostPort(probe.tcp, host, port))
            return fail(why, "a probe is not {\"tcp\": \"HOST:PORT\"}");
        push.probes.push_back(std::move(probe));
    }
    return true;
}

std::string seal(const std::string &signedText, const unsigned char secretKey[kSecretKeyBytes]) {
    unsigned char signature[kSignatureBytes];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(signedText.data()),
                         signedText.size(), secretKey);
    std::string encoded = keyText(signature, sizeof signature);
    // Removes the newline keyText adds. A signature is exactly 64 bytes, within keyText's limit,
    // so the text is not empty.
    encoded.pop_back();
    Json root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.root, "signed", signedText.c_str());
    cJSON_AddStringToObject(root.root, "signature", encoded.c_str());
    return printed(root.root);
}

Opened open(std::string_view message, const unsigned char publicKey[kPublicKeyBytes], std::string &signedText,
            std::string &why) {
    // The size is checked before parsing, so an oversized message costs no JSON work.
    if (message.size() > kMaxPushBytes) {
        why = "larger than 2 MiB";
        return Opened::NotEnvelope;
    }
    Json json(message);
    const cJSON *signedItem = cJSON_GetObjectItemCaseSensitive(json.root, "signed");
    if (!cJSON_IsObject(json.root) || !cJSON_IsString(signedItem)) {
        why = "not a signed envelope";
        return Opened::NotEnvelope;
    }
    std::string signature;
    // A missing, non-string or empty signature is reported as Unsigned, apart from BadSignature,
    // which means one was given but did not hold.
    if (!text(json.root, "signature", signature) || signature.empty()) {
        why = "unsigned";
        return Opened::Unsigned;
    }
    unsigned char raw[kSignatureBytes];
    std::string ignored;
    // These are the bytes after JSON unescaping, the same text seal signed, so the way the
    // envelope escapes quotes does not affect the check.
    const std::string_view body = signedItem->valuestring;
    // parseKey serves for any fixed-length base64, here 64 bytes. Its own reason is dropped so
    // that malformed base64 and a wrong signature read the same.
    if (!parseKey(signature, raw, sizeof raw, ignored) ||
        crypto_sign_verify_detached(raw, reinterpret_cast<const unsigned char *>(body.data()), body.size(),
                                    publicKey) != 0) {
        why = "the signature does not verify";
        return Opened::BadSignature;
    }
    // Assigned only on this path, so signedText keeps its old value on every refusal.
    signedText.assign(body);
    return Opened::Ok;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    // Two digits per byte and the terminator: 65 for a 32-byte hash. The 64 digits are the length
    // parsePush asks of base_digest.
    char hex[2 * sizeof hash + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

bool splitHostPort(std::string_view textIn, std::string &host, unsigned &port) {
    // The last colon is the separator, so the colons inside a bracketed address stay in the host
    // part: "[fe80::1]:443" splits before 443.
    const size_t colon = textIn.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view hostPart = textIn.substr(0, colon);
    const std::string_view portPart = textIn.substr(colon + 1);
    if (hostPart.front() == '[') {
        // At least one character must stand between the brackets; "[]:80" is refused.
        if (hostPart.size() < 3 || hostPart.back() != ']') return false;
        hostPart = hostPart.substr(1, hostPart.size() - 2);
    } else if (hostPart.find(':') != std::string_view::npos) {
        return false;  // a bare IPv6 address is ambiguous: it needs brackets
    }
    // Five digits bound the value at 99999, so the sum below cannot overflow before the range
    // test. Leading zeros pass: "00080" gives 80.
    if (portPart.empty() || portPart.size() > 5 || hostPart.size() > 253) return false;
    unsigned value = 0;
    for (char c : portPart) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    for (char c : hostPart)
        if (c <= ' ' || c == '/' || c == '[' || c == ']') return false;
    // host and port are written only after every test has passed.
    host.assign(hostPart);
    port = value;
    return true;
}

// ---- State and result ---------------------------------------------------------

std::string stateText(const RouterState &state) {
    Json root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.root, "id", state.id.c_str());
    cJSON_AddBoolToObject(root.root, "online", state.online);
    cJSON_AddNumberToObject(root.root, "committed", state.committed);
    // Zero stands for nothing in force and travels as null; parseState turns null back into 0.
    if (state.inForce)
        cJSON_AddNumberToObject(root.root, "in_force", state.inForce);
    else
        cJSON_AddNullToObject(root.root, "in_force");
    cJSON_AddStringToObject(root.root, "result", state.result.c_str());
    cJSON_AddStringToObject(root.root, "digest", state.digest.c_str());
    cJSON_AddBoolToObject(root.root, "safe", state.safe);
    // A seq of 0 means no push yet, so the member is written as null rather than as an object with
    // an empty outcome.
    if (state.lastPush.seq) {
        cJSON *last = cJSON_AddObjectToObject(root.root, "last_push");
        cJSON_AddNumberToObject(last, "seq", static_cast<double>(state.lastPush.seq));
        cJSON_AddStringToObject(last, "outcome", state.lastPush.outcome.c_str());
    } else {
        cJSON_AddNullToObject(root.root, "last_push");
    }
    cJSON_AddStringToObject(root.root, "agent", state.agent.c_str());
    return printed(root.root);
}

std::string offlineStateText(std::string_view id) {
    Json root(cJSON_CreateObject());
    // The copy supplies the terminator that cJSON needs and a string_view may lack.
    cJSON_AddStringToObject(root.root, "id", std::string(id).c_str());
    cJSON_AddBoolToObject(root.root, "online", false);
    return printed(root.root);
}

bool parseState(std::string_view body, RouterState &state, std::string &why) {
    Json json(body);
    const cJSON *root = json.root;
    if (!cJSON_IsObject(root)) return fail(why, "the state is not a JSON object");
    state = RouterState{};
    if (!text(root, "id", state.id) || !validRouterId(state.id)) return fail(why, "id is not a router's id");
    // Only a JSON true counts; an absent member or the string "true" reads as offline. The return
    // that follows is why the short offline form needs no other members.
    state.online = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "online"));
    if (!state.online) return true;
    uint64_t number = 0;
    // The limit is 2^32 - 1, so the cast to a 32-bit unsigned loses nothing.
    if (!wholeNumber(cJSON_GetObjectItemCaseSensitive(root, "committed"), 4294967295.0, number))
        return fail(why, "committed is not a version");
    state.committed = static_cast<unsigned>(number);
    const cJSON *inForce = cJSON_GetObjectItemCaseSensitive(root, "in_force");
    // The member is required although it may be null: an absent in_force is not a JSON null, so it
    // goes to wholeNumber and is refused.
    if (!cJSON_IsNull(inForce)) {
        if (!wholeNumber(inForce, 4294967295.0, number)) return fail(why, "in_force is not a version");
        state.inForce = static_cast<unsigned>(number);
    }
    // The words are optional; an absent or ill-typed one stays "" without failing the state.
    text(root, "result", state.result);
    text(root, "digest", state.digest);
    text(root, "agent", state.agent);
    state.safe = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "safe"));
    const cJSON *last = cJSON_GetObjectItemCaseSensitive(root, "last_push");
    // Null or any other type leaves lastPush at its default, with seq 0 for none yet.
    if (cJSON_IsObject(last)) {
        if (!wholeNumber(cJSON_GetObjectItemCaseSensitive(last, "seq"), static_cast<double>(kMaxSeq),
                         state.lastPush.seq))
            return fail(why, "last_push.seq is not a whole number");
        text(last, "outcome", state.lastPush.outcome);
    }
    return true;
}

std::string resultText(const PushResult &result) {
    Json root(cJSON_CreateObject());
    cJSON_AddNumberToObject(root.root, "seq", static_cast<double>(result.seq));
    cJSON_AddStringToObject(root.root, "outcome", result.outcome.c_str());
    cJSON_AddStringToObject(root.root, "reason", result.reason.c_str());
    cJSON_AddNumberToObject(root.root, "version", result.version);
    // Rounds to milliseconds: 1.23456 becomes 1234.56, then 1235, and is sent as 1.235.
    cJSON_AddNumberToObject(root.root, "seconds", std::round(result.seconds * 1000) / 1000);
    return printed(root.root);
}

bool parseResult(std::string_view body, PushResult &result, std::string &why) {
    Json json(body);
    const cJSON *root = json.root;
    if (!cJSON_IsObject(root)) return fail(why, "the result is not a JSON object");
    result = PushResult{};
    // Zero is accepted here, unlike in parsePush, because it marks the result of a push that could
    // not be read.
    if (!wholeNumber(cJSON_GetObjectItemCaseSensitive(root, "seq"), static_cast<double>(kMaxSeq), result.seq))
        return fail(why, "seq is not a whole number");
    if (!text(root, "outcome", result.outcome) ||
        (result.outcome != kKept && result.outcome != kRolledBack && result.outcome != kRefused))
        return fail(why, "outcome is not kept, rolled back or refused");
    text(root, "reason", result.reason);
    uint64_t version = 0;
    // A missing or invalid version does not fail the result; it leaves 0.
    if (wholeNumber(cJSON_GetObjectItemCaseSensitive(root, "version"), 4294967295.0, version))
        result.version = static_cast<unsigned>(version);
    const cJSON *seconds = cJSON_GetObjectItemCaseSensitive(root, "seconds");
    // Optional as well, and taken without a range check; 0 remains when it is absent.
    if (cJSON_IsNumber(seconds)) result.seconds = seconds->valuedouble;
    return true;
}

}  // namespace fleet
