/*
 * Wraps a libmosquitto client so that a command can talk to the broker from one thread with plain
 * blocking calls. The library's callbacks only record what came in: the CONNACK code, the
 * acknowledgement awaited, the messages. Those callbacks run while one of the session's own
 * methods drives mosquitto_loop, so no locking is involved. Connect comes first and must succeed;
 * then subscribe and publish each wait for their acknowledgement, and messages arriving during
 * that wait collect in the inbox. Pump waits for such messages and take hands them over.
 */
#include "cli/fleet_session.h"

#include "fleet/protocol.h"

#include <mosquitto.h>
#include <sodium.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace webcfg {
namespace {

// errno holds the reason only for MOSQ_ERR_ERRNO, so call this right after the failing call,
// before anything else can overwrite it.
std::string mosquittoError(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc));
}

// Twice as many hex digits as bytes drawn: two controllers never share an
// id, or the broker would drop the first when the second connects.
std::string randomClientId() {
    unsigned char raw[8];
    randombytes_buf(raw, sizeof raw);
    char hex[2 * sizeof raw + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    std::string id = "webcfg-ctl-";
    id += hex;
    return id;
}

}  // namespace

// Broker is reset first, so the caller has to fill in caFile, user and password after this call.
// On failure it may be left half filled.
bool parseBrokerUrl(const std::string &url, Broker &broker, std::string &why) {
    broker = Broker{};
    broker.url = url;
    std::string rest;
    if (url.compare(0, 7, "mqtt://") == 0) rest = url.substr(7);
    else if (url.compare(0, 8, "mqtts://") == 0) rest = url.substr(8), broker.tls = true;
    else return why = "a broker is mqtt://HOST:PORT or mqtts://HOST:PORT", false;
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos)
        return why = "the broker's URL carries no credentials: use --fleet-user and --fleet-password-file", false;
    // Without a port, MQTT's own: 1883, or 8883 over TLS.
    const size_t bracket = rest.rfind(']');
    // A colon inside an IPv6 address's brackets is not a port's: in [::1] the last colon comes
    // before the bracket, so the default is appended and gives [::1]:1883, while [::1]:1884 is
    // kept as it is.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        rest.append(broker.tls ? ":8883" : ":1883");
    if (!fleet::splitHostPort(rest, broker.host, broker.port))
        return why = "not a broker's HOST:PORT: " + url, false;
    return true;
}

// The library keeps this object's address for the callbacks, so the session must stay where it was
// built. Without memory for the client mosq_ stays null, which connect reports.
FleetSession::FleetSession() {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(randomClientId().c_str(), true, this);
    if (!mosq_) return;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, onConnect);
    mosquitto_subscribe_callback_set(mosq_, onSubscribe);
    mosquitto_publish_callback_set(mosq_, onPublish);
    mosquitto_message_callback_set(mosq_, onMessage);
}

FleetSession::~FleetSession() {
    if (mosq_) {
        // One last turn of the loop, up to 100 ms, lets the DISCONNECT go out. Its result is
        // ignored, as the connection may already be gone.
        if (connected_) {
            mosquitto_disconnect(mosq_);
            mosquitto_loop(mosq_, 100, 1);
        }
        mosquitto_destroy(mosq_);
    }
    mosquitto_lib_cleanup();
}

void FleetSession::onConnect(mosquitto *, void *self, int rc) { static_cast<FleetSession *>(self)->connack_ = rc; }

void FleetSession::onSubscribe(mosquitto *, void *selfPointer, int mid, int count, const int *granted) {
    auto *self = static_cast<FleetSession *>(selfPointer);
    // An acknowledgement that comes after its wait ended carries an older id and must not pass for
    // the current one.
    if (mid != self->awaitedMid_) return;
    for (int i = 0; i < count; ++i)
        if (granted[i] > 2) self->subscribeRefused_ = true;  // 0x80: the broker's ACL said no
    self->acked_ = true;
}

void FleetSession::onPublish(mosquitto *, void *selfPointer, int mid) {
    auto *self = static_cast<FleetSession *>(selfPointer);
    if (mid == self->awaitedMid_) self->acked_ = true;
}

void FleetSession::onMessage(mosquitto *, void *selfPointer, const ::mosquitto_message *message) {
    auto *self = static_cast<FleetSession *>(selfPointer);
    // Dropped messages are only counted; a full inbox takes new ones again after take().
    if (message->payloadlen < 0 || static_cast<size_t>(message->payloadlen) > fleet::kMaxPushBytes ||
        self->inbox_.size() >= kMaxWaiting) {
        ++self->dropped_;
        return;
    }
    // Copied, since the library frees its message once the callback returns.
    Message got;
    got.topic = message->topic;
    got.payload.assign(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
    got.retained = message->retain;
    self->inbox_.push_back(std::move(got));
}

// connack_ starts at -1 and is not set back, so a session serves for one connect; a retry needs a
// new session.
bool FleetSession::connect(const Broker &broker, int seconds, std::string &error) {
    url_ = broker.url;
    const std::string prefix = "cannot reach the broker at " + broker.url + ": ";
    if (!mosq_) return error = prefix + "out of memory", false;
    if (broker.tls) {
        // Without a CA file, the system's authorities.
        const int rc = mosquitto_tls_set(mosq_, broker.caFile.empty() ? nullptr : broker.caFile.c_str(),
                                         broker.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return error = prefix + "TLS: " + mosquittoError(rc), false;
    }
    if (!broker.user.empty() &&
        mosquitto_username_pw_set(mosq_, broker.user.c_str(), broker.password.empty() ? nullptr : broker.password.c_str()) !=
            MOSQ_ERR_SUCCESS)
        return error = prefix + "out of memory", false;
    // The keepalive is 60 seconds, and its pings go out only while mosquitto_loop runs: a command
    // that stops pumping for long can be disconnected by the broker.
    int rc = mosquitto_connect_async(mosq_, broker.host.c_str(), static_cast<int>(broker.port), 60);
    if (rc != MOSQ_ERR_SUCCESS) return error = prefix + mosquittoError(rc), false;
    const long long deadline = nowMs() + seconds * 1000LL;
    while (connack_ < 0) {
        const long long left = deadline - nowMs();
        if (left <= 0) return error = prefix + "no answer within " + std::to_string(seconds) + " seconds", false;
        rc = mosquitto_loop(mosq_, static_cast<int>(left < 200 ? left : 200), 1);
        if (rc == MOSQ_ERR_TLS && connack_ < 0)
            return error = prefix + mosquittoError(rc) + " (its certificate must be signed by --ca, or without it by the "
                                    "system's authorities, and name " + broker.host + ")",
                   false;
        // A refusal can set connack_ and fail the loop in the same call. Then the loop's error is
        // passed over, and the check below gives the broker's own reason.
        if (rc != MOSQ_ERR_SUCCESS && connack_ < 0) return error = prefix + mosquittoError(rc), false;
    }
    if (connack_ != 0) return error = prefix + mosquitto_connack_string(connack_), false;
    connected_ = true;
    return true;
}

// The flag is a member that a callback sets during mosquitto_loop. The caller clears it before
// sending and stores the packet's id in awaitedMid_ before waiting here.
bool FleetSession::awaitFlag(const bool &flag, const char *what, std::string &error) {
    const long long deadline = nowMs() + kAckSeconds * 1000LL;
    while (!flag) {
        const long long left = deadline - nowMs();
        if (left <= 0) return error = std::string("the broker at ") + url_ + " did not acknowledge the " + what, false;
        const int rc = mosquitto_loop(mosq_, static_cast<int>(left < 200 ? left : 200), 1);
        if (rc != MOSQ_ERR_SUCCESS)
            return error = std::string("lost the broker at ") + url_ + ": " + mosquittoError(rc), false;
    }
    return true;
}

bool FleetSession::subscribe(const std::vector<std::string> &topics, std::string &error) {
    // A SUBSCRIBE of a few hundred topics at a time: the broker's packet
    // stays small whatever the batch.
    constexpr size_t kPerPacket = 256;
    // 600 topics go out as 256, 256 and 88, each packet acknowledged before the next. A failure
    // leaves the earlier packets' subscriptions in place.
    for (size_t first = 0; first < topics.size(); first += kPerPacket) {
        std::vector<char *> names;
        for (size_t i = first; i < topics.size() && i < first + kPerPacket; ++i)
            names.push_back(const_cast<char *>(topics[i].c_str()));
        int mid = 0;
        acked_ = subscribeRefused_ = false;
        const int rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(names.size()), names.data(), 1, 0,
                                                    nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return error = "cannot subscribe: " + mosquittoError(rc), false;
        awaitedMid_ = mid;
        if (!awaitFlag(acked_, "subscription", error)) return false;
        // The topic named is the first of its packet, though another one in it may be the one
        // refused.
        if (subscribeRefused_) return error = "the broker at " + url_ + " refused the subscription to " + topics[first], false;
    }
    return true;
}

bool FleetSession::publish(const std::string &topic, const std::string &payload, std::string &error) {
    int mid = 0;
    acked_ = false;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                     false);
    if (rc != MOSQ_ERR_SUCCESS) return error = "cannot publish to " + topic + ": " + mosquittoError(rc), false;
    // Setting the id after the call is soon enough: the PUBACK is read only in the loop that
    // awaitFlag runs.
    awaitedMid_ = mid;
    return awaitFlag(acked_, "push", error);
}

// True also when the time ran out with nothing received, so the caller learns which from take().
// While unread messages remain it returns at once without running the network: take them before
// pumping again.
bool FleetSession::pump(int milliseconds, std::string &error) {
    const long long deadline = nowMs() + milliseconds;
    for (;;) {
        const long long left = deadline - nowMs();
        if (left <= 0 || !inbox_.empty()) return true;
        const int rc = mosquitto_loop(mosq_, static_cast<int>(left), 1);
        if (rc != MOSQ_ERR_SUCCESS) return error = "lost the broker at " + url_ + ": " + mosquittoError(rc), false;
    }
}

std::vector<Message> FleetSession::take() {
    std::vector<Message> out;
    out.swap(inbox_);
    return out;
}

}  // namespace webcfg
