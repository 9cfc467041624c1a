/*
 * Drives one MQTT client from a thread that connects, pumps the network loop and waits between
 * tries, while other threads publish and take pushes. libmosquitto's callbacks run inside that
 * loop and record what happened under lock_: the connection state, acknowledged message ids and
 * copied payloads. Whatever a taker waits for is also signalled on arrived_, where both take() and
 * the retry wait sleep. start() must come before publish(), since it makes the client, and stop()
 * joins the thread before destroying that client.
 */
#include "daemon/operations/fleet_link.h"

#include "fleet/protocol.h"

#include <dlfcn.h>
#include <mosquitto.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace webcfgd {
namespace {

// Each may be a whole document: few wait (a push arriving during another
// one's window is answered "busy" within a quarter of a second).
constexpr size_t kInboxSize = 2;
// The waits run 1, 2, 4, 8, 16, 32 and then 60 s, before jitter.
constexpr int kFirstRetrySeconds = 1;
constexpr int kLastRetrySeconds = 60;
// By MQTT's rule a broker that hears nothing for one and a half times this, 45 s, takes the client
// for gone and publishes its will.
constexpr int kKeepAliveSeconds = 30;

}  // namespace

// libmosquitto is opened only when a broker is given: linked, it would load
// its TLS library into every daemon, fleet or not (a megabyte and more of
// resident memory).
#define WEBCFG_MOSQUITTO_CALLS(X)                                                                                  \
    X(mosquitto_lib_init) X(mosquitto_lib_cleanup) X(mosquitto_new) X(mosquitto_destroy) X(mosquitto_threaded_set) \
    X(mosquitto_int_option) X(mosquitto_will_set) X(mosquitto_username_pw_set) X(mosquitto_tls_set)                \
    X(mosquitto_connect_callback_set) X(mosquitto_disconnect_callback_set) X(mosquitto_publish_callback_set)       \
    X(mosquitto_message_callback_set) X(mosquitto_connect) X(mosquitto_reconnect) X(mosquitto_loop)                \
    X(mosquitto_disconnect) X(mosquitto_subscribe) X(mosquitto_publish) X(mosquitto_strerror)                      \
    X(mosquitto_connack_string)

// decltype(&::name) takes each pointer's type from mosquitto.h without linking the function, so a
// call through the table is type-checked like a direct one.
struct MosquittoCalls {
#define WEBCFG_MOSQUITTO_FIELD(name) decltype(&::name) name = nullptr;
    WEBCFG_MOSQUITTO_CALLS(WEBCFG_MOSQUITTO_FIELD)
#undef WEBCFG_MOSQUITTO_FIELD
};

namespace {

MosquittoCalls gCalls;

}  // namespace

// The handle is remembered only once every name has resolved, so a failed try leaves no library
// open and the next call starts over; after a success, later calls return at once.
bool loadBrokerLibrary(std::string &why) {
    static void *library = nullptr;
    if (library) return true;
    void *opened = dlopen("libmosquitto.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!opened) {
        why = std::string("cannot load libmosquitto: ") + dlerror();
        return false;
    }
#define WEBCFG_MOSQUITTO_LOAD(name)                                                \
    gCalls.name = reinterpret_cast<decltype(gCalls.name)>(dlsym(opened, #name)); \
    if (!gCalls.name) {                                                          \
        why = "libmosquitto has no " #name;                                      \
        dlclose(opened);                                                         \
        return false;                                                            \
    }
    WEBCFG_MOSQUITTO_CALLS(WEBCFG_MOSQUITTO_LOAD)
#undef WEBCFG_MOSQUITTO_LOAD
    library = opened;
    return true;
}

bool parseBrokerUrl(const std::string &url, BrokerSettings &settings, std::string &why) {
    std::string rest;
    if (url.compare(0, 7, "mqtt://") == 0) {
        settings.tls = false;
        rest = url.substr(7);
    } else if (url.compare(0, 8, "mqtts://") == 0) {
        settings.tls = true;
        rest = url.substr(8);
    } else {
        why = "the broker is not mqtt://HOST:PORT or mqtts://HOST:PORT";
        return false;
    }
    if (rest.find('@') != std::string::npos || rest.find('/') != std::string::npos ||
        !fleet::splitHostPort(rest, settings.host, settings.port)) {
        why = "the broker is not mqtt://HOST:PORT or mqtts://HOST:PORT";
        return false;
    }
    return true;
}

bool FleetLink::start(const BrokerSettings &settings, std::string &why) {
    settings_ = settings;
    pushTopic_ = fleet::topicOf(settings.id, fleet::Topic::Push);
    if (!loadBrokerLibrary(why)) return false;
    gCalls.mosquitto_lib_init();
    // A persistent session: pushes sent while the router was away wait at
    // the broker for it.
    client_ = gCalls.mosquitto_new(settings.id.c_str(), false, this);
    if (!client_) {
        why = "cannot make an MQTT client";
        return false;
    }
    const std::string stateTopic = fleet::topicOf(settings.id, fleet::Topic::State);
    // publish() may run on another thread than mosquitto_loop, which libmosquitto must be told.
    // Each later step runs only while rc is still success, so the first failure is the one
    // reported. All of them precede connecting, as the will and the login travel in the CONNECT
    // packet.
    int rc = gCalls.mosquitto_threaded_set(client_, true);
    if (rc == MOSQ_ERR_SUCCESS) rc = gCalls.mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = gCalls.mosquitto_will_set(client_, stateTopic.c_str(), static_cast<int>(settings.will.size()),
                                settings.will.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings.user.empty())
        rc = gCalls.mosquitto_username_pw_set(client_, settings.user.c_str(),
                                       settings.password.empty() ? nullptr : settings.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && settings.tls)
        rc = gCalls.mosquitto_tls_set(client_, settings.ca.empty() ? nullptr : settings.ca.c_str(),
                               settings.ca.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = std::string("the MQTT client: ") + gCalls.mosquitto_strerror(rc);
        gCalls.mosquitto_destroy(client_);
        client_ = nullptr;
        return false;
    }
    gCalls.mosquitto_connect_callback_set(client_, onConnect);
    gCalls.mosquitto_disconnect_callback_set(client_, onDisconnect);
    gCalls.mosquitto_publish_callback_set(client_, onPublish);
    gCalls.mosquitto_message_callback_set(client_, onMessage);
    stopping_ = false;
    // The thread starts last, once client_, the topic and the callbacks are set, because it reads
    // them without the lock.
    thread_ = std::thread([this] { run(); });
    return true;
}

void FleetLink::stop() {
    if (!client_) return;
    {
        // Set under the lock so that a waiter cannot check the flag, miss the notify and sleep on.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    arrived_.notify_all();
    // A clean disconnect: the broker drops the will, and the agent's last
    // state (published by the caller before) stays.
    gCalls.mosquitto_disconnect(client_);
    if (thread_.joinable()) thread_.join();
    gCalls.mosquitto_destroy(client_);
    client_ = nullptr;
    gCalls.mosquitto_lib_cleanup();
}

void FleetLink::run() {
    int delay = kFirstRetrySeconds;
    bool first = true;
    int lastFailure = MOSQ_ERR_SUCCESS;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) return;
        }
        // mosquitto_reconnect reuses the address of an earlier connect, so the full connect is
        // repeated until one has succeeded.
        const int rc = first ? gCalls.mosquitto_connect(client_, settings_.host.c_str(), static_cast<int>(settings_.port),
                                                 kKeepAliveSeconds)
                             : gCalls.mosquitto_reconnect(client_);
        if (rc == MOSQ_ERR_SUCCESS) {
            first = false;
            int loop = MOSQ_ERR_SUCCESS;
            while (loop == MOSQ_ERR_SUCCESS) {
                // No lock is held here: the callbacks run inside this call and take lock_, which
                // is not recursive. The 1000 ms limit keeps a quiet connection from hiding a stop
                // for long.
                loop = gCalls.mosquitto_loop(client_, 1000, 1);
                std::lock_guard<std::mutex> hold(lock_);
                if (stopping_) return;
                // Only an accepted session resets the wait. A broker that takes the TCP connection
                // but refuses the login leaves connected_ false, so the delay keeps growing.
                if (connected_) delay = kFirstRetrySeconds;
            }
            std::lock_guard<std::mutex> hold(lock_);
            connected_ = false;
        } else if (rc != lastFailure) {
            // Once for each new cause, not at every try.
            const char *cause = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : gCalls.mosquitto_strerror(rc);
            std::fprintf(stderr, "webcfgd: fleet: cannot reach the broker %s:%u: %s; trying again\n",
                         settings_.host.c_str(), settings_.port, cause);
        }
        // A success stored here lets the same cause be reported again after the next outage.
        lastFailure = rc;
        // The wait, with jitter of up to half of it, in steps that a stop
        // ends at once.
        const uint32_t jitterMs = randombytes_uniform(static_cast<uint32_t>(delay) * 500 + 1);
        const auto until = Clock::now() + std::chrono::seconds(delay) + std::chrono::milliseconds(jitterMs);
        {
            std::unique_lock<std::mutex> hold(lock_);
            arrived_.wait_until(hold, until, [this] { return stopping_; });
            if (stopping_) return;
        }
        delay = delay * 2 > kLastRetrySeconds ? kLastRetrySeconds : delay * 2;
    }
}

void FleetLink::onConnect(mosquitto *client, void *self, int rc) {
    auto *link = static_cast<FleetLink *>(self);
    if (rc != 0) {
        std::fprintf(stderr, "webcfgd: fleet: the broker refused the connection: %s\n", gCalls.mosquitto_connack_string(rc));
        return;
    }
    gCalls.mosquitto_subscribe(client, nullptr, link->pushTopic_.c_str(), 1);
    {
        std::lock_guard<std::mutex> hold(link->lock_);
        link->connected_ = true;
        ++link->connections_;
        // Wakes take() without a message so that its caller can notice the new connection count.
        link->nudged_ = true;
    }
    link->arrived_.notify_all();
    std::fprintf(stderr, "webcfgd: fleet: connected to %s:%u as %s\n", link->settings_.host.c_str(),
                 link->settings_.port, link->settings_.id.c_str());
}

void FleetLink::onDisconnect(mosquitto *, void *self, int) {
    auto *link = static_cast<FleetLink *>(self);
    std::lock_guard<std::mutex> hold(link->lock_);
    // connected_ is still false after a refused login, which onConnect has reported already.
    if (link->connected_) std::fprintf(stderr, "webcfgd: fleet: the broker is gone\n");
    link->connected_ = false;
}

void FleetLink::onPublish(mosquitto *, void *self, int mid) {
    auto *link = static_cast<FleetLink *>(self);
    {
        std::lock_guard<std::mutex> hold(link->lock_);
        // A ring of the last 32 ids: the 33rd acknowledgement overwrites the first, so a caller
        // must ask acked() before that many more arrive.
        link->acked_[link->ackedNext_++ % (sizeof link->acked_ / sizeof link->acked_[0])] = mid;
        link->nudged_ = true;
    }
    link->arrived_.notify_all();
}

void FleetLink::onMessage(mosquitto *, void *self, const mosquitto_message *message) {
    auto *link = static_cast<FleetLink *>(self);
    if (!message->topic || link->pushTopic_ != message->topic) return;
    const size_t bytes = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    if (bytes > fleet::kMaxPushBytes) {
        std::fprintf(stderr, "webcfgd: fleet: a push of %zu bytes dropped (more than %zu)\n", bytes,
                     fleet::kMaxPushBytes);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(link->lock_);
        if (link->inbox_.size() >= kInboxSize) {
            std::fprintf(stderr, "webcfgd: fleet: a push dropped: %zu wait already\n", kInboxSize);
            return;
        }
        // Copied because libmosquitto frees the message once the callback returns.
        link->inbox_.emplace_back(static_cast<const char *>(message->payload), bytes);
    }
    link->arrived_.notify_all();
}

bool FleetLink::connected() {
    std::lock_guard<std::mutex> hold(lock_);
    return connected_;
}

uint64_t FleetLink::connections() {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
}

int FleetLink::publish(const std::string &topic, const std::string &payload, bool retain) {
    int mid = -1;
    const int rc = gCalls.mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     1, retain);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

bool FleetLink::acked(int mid) {
    std::lock_guard<std::mutex> hold(lock_);
    // Unfilled slots hold 0 and a failed publish gave -1, so neither may count as acknowledged.
    for (int seen : acked_)
        if (mid > 0 && seen == mid) return true;
    return false;
}

// False means no payload, not that the time ran out: a nudge, a new connection, an acknowledgement
// or a stop also ends the wait early.
bool FleetLink::take(std::string &payload, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_.wait_for(hold, wait, [this] { return stopping_ || nudged_ || !inbox_.empty(); });
    // Cleared even when a payload is returned, as the caller is awake either way; several nudges
    // merge into one. Queued payloads still come out after a stop.
    nudged_ = false;
    if (inbox_.empty()) return false;
    payload = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
}

void FleetLink::nudge() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        nudged_ = true;
    }
    arrived_.notify_all();
}

}  // namespace webcfgd
