// The agent's connection to the fleet's broker (libmosquitto), on a thread
// of its own: connects out with a persistent session and a last will,
// subscribes to the router's push topic, and when the broker goes away
// tries again after 1 s, doubling to 60 s, with jitter so that a fleet
// whose broker restarts does not come back all in the same second.
// Messages are handed over, copied, to whoever takes them; nothing of the
// agent's work runs in libmosquitto's callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace webcfgd {

struct BrokerSettings {
    std::string host;
    unsigned port = 0;
    bool tls = false;
    std::string ca;  // with tls
    std::string user;
    std::string password;
    std::string id;  // the client id and the router's topics
    std::string will;  // retained on the state topic when the router is gone
};

// Opens the system's libmosquitto (once); false, with why, when it is not there.
bool loadBrokerLibrary(std::string &why);

// mqtt://HOST:PORT or mqtts://HOST:PORT; false, with why, otherwise.
bool parseBrokerUrl(const std::string &url, BrokerSettings &settings, std::string &why);

class FleetLink {
public:
    using Clock = std::chrono::steady_clock;
    FleetLink() = default;
    FleetLink(const FleetLink &) = delete;
    FleetLink &operator=(const FleetLink &) = delete;
    ~FleetLink() { stop(); }

    bool start(const BrokerSettings &settings, std::string &why);
    void stop();

    bool connected();
    // Counts the connections made, so that a caller sees one it has not
    // published on yet.
    uint64_t connections();
    // QoS 1. The message's id, or -1 when it could not be queued.
    int publish(const std::string &topic, const std::string &payload, bool retain);
    // Whether the broker acknowledged mid (PUBACK).
    bool acked(int mid);
    // The next push's payload, waiting at most wait; false when none came.
    bool take(std::string &payload, std::chrono::milliseconds wait);
    // Wakes a take() that waits.
    void nudge();

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);
    void run();

    BrokerSettings settings_;
    std::string pushTopic_;
    mosquitto *client_ = nullptr;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<std::string> inbox_;
    int acked_[32] = {};
    unsigned ackedNext_ = 0;
    bool connected_ = false;
    bool stopping_ = false;
    bool nudged_ = false;
    uint64_t connections_ = 0;
    std::thread thread_;
};

}  // namespace webcfgd
