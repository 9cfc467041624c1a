// The controller's one connection to the broker: a clean session under a
// random client id, QoS 1 both ways, and every wait bounded. It runs the
// network only when asked (pump), so a command decides what it waits for.
#pragma once

#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace webcfg {

// Milliseconds on a clock: CLOCK_MONOTONIC for waits, CLOCK_REALTIME for a seq.
inline long long clockMs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
inline long long nowMs() { return clockMs(); }

struct Broker {
    std::string url;  // as given: what messages name it by
    bool tls = false;
    std::string host;
    unsigned port = 0;
    std::string caFile;  // mqtts: "" trusts the system's authorities
    std::string user, password;
};

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (1883 and 8883 without one).
// False, with why, for another scheme, credentials in the URL or a bad port.
bool parseBrokerUrl(const std::string &url, Broker &broker, std::string &why);

struct Message {
    std::string topic, payload;
    bool retained = false;
};

class FleetSession {
public:
    FleetSession();
    ~FleetSession();
    FleetSession(const FleetSession &) = delete;
    FleetSession &operator=(const FleetSession &) = delete;

    // Connected once the broker's CONNACK accepted us, within seconds.
    bool connect(const Broker &broker, int seconds, std::string &error);
    // Subscribed (QoS 1) once the SUBACK came back.
    bool subscribe(const std::vector<std::string> &topics, std::string &error);
    // Published (QoS 1, not retained) once the broker's PUBACK came back.
    bool publish(const std::string &topic, const std::string &payload, std::string &error);
    // Runs the network for up to milliseconds, or until a message is waiting.
    bool pump(int milliseconds, std::string &error);
    // What arrived since the last take. A message over fleet::kMaxPushBytes
    // never gets here, nor anything past kMaxWaiting unread messages.
    std::vector<Message> take();
    size_t dropped() const { return dropped_; }

    static constexpr size_t kMaxWaiting = 200000;
    static constexpr int kAckSeconds = 10;

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onSubscribe(mosquitto *, void *self, int mid, int count, const int *granted);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const ::mosquitto_message *message);
    // Pumps until *flag, for up to kAckSeconds.
    bool awaitFlag(const bool &flag, const char *what, std::string &error);

    mosquitto *mosq_ = nullptr;
    std::string url_;
    int connack_ = -1;
    bool connected_ = false;
    int awaitedMid_ = -1;
    bool acked_ = false;
    bool subscribeRefused_ = false;
    std::vector<Message> inbox_;
    size_t dropped_ = 0;
};

}  // namespace webcfg
