// Requests, replies and the LAN settings the host gives hooks. Written
// against the C library only, so the host framework needs no C++ runtime.
#include "host/ruvo_host.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace {

// Every text a request holds, in one list freed with the request: a value
// replaced by ruvo_request_set stays readable, so what websGetVar gave
// stays valid until the request is freed.
struct Text {
    Text *next;
    char text[1];
};

struct Field {
    const char *name;
    const char *value;
};

}  // namespace

struct RuvoRequest {
    Field *fields;
    size_t count, room;
    Text *texts;
};

struct RuvoReply {
    int kind;
    int count;
    char *text, *first, *second;  // owned; null until answered
    RuvoReplyObserver observer;
    void *context;
};

namespace {

const char *keep(RuvoRequest *request, const char *from) {
    const size_t length = std::strlen(from);
    auto *node = static_cast<Text *>(std::malloc(sizeof(Text) + length));
    if (!node) return nullptr;
    std::memcpy(node->text, from, length + 1);
    node->next = request->texts;
    request->texts = node;
    return node->text;
}

const Field *findField(const RuvoRequest *request, const char *name) {
    for (size_t i = 0; i < request->count; ++i)
        if (std::strcmp(request->fields[i].name, name) == 0) return &request->fields[i];
    return nullptr;
}

// Replaces *slot with a copy of text ("" for none); false when out of
// memory, leaving *slot as it was.
bool replace(char *&slot, const char *text) {
    char *copy = strdup(text ? text : "");
    if (!copy) return false;
    std::free(slot);
    slot = copy;
    return true;
}

const char *shown(const char *text) { return text ? text : ""; }

struct Lan {
    char ip[32];
    char netmask[32];
};

bool dotted(const char *text) {
    in_addr addr{};
    return text && inet_pton(AF_INET, text, &addr) == 1;
}

Lan gLan;
pthread_once_t gLanOnce = PTHREAD_ONCE_INIT;

void initialLan() {
    const char *ip = std::getenv("WEBCFG_LAN_IP");
    const char *mask = std::getenv("WEBCFG_LAN_NETMASK");
    // Both fit: a dotted IPv4 address has at most 15 characters.
    std::strcpy(gLan.ip, dotted(ip) ? ip : "192.168.1.1");
    std::strcpy(gLan.netmask, dotted(mask) ? mask : "255.255.255.0");
}

Lan &lan() {
    pthread_once(&gLanOnce, initialLan);
    return gLan;
}

void answered(RuvoReply *reply) {
    ++reply->count;
    if (reply->observer) reply->observer(reply, reply->context);
}

}  // namespace

extern "C" {

RuvoRequest *ruvo_request_new(void) { return static_cast<RuvoRequest *>(std::calloc(1, sizeof(RuvoRequest))); }

int ruvo_request_set(RuvoRequest *request, const char *name, const char *value) {
    if (!request || !name || !value) return 0;
    const char *kept = keep(request, value);
    if (!kept) return 0;
    for (size_t i = 0; i < request->count; ++i)
        if (std::strcmp(request->fields[i].name, name) == 0) {
            request->fields[i].value = kept;
            return 1;
        }
    if (request->count == request->room) {
        const size_t room = request->room ? 2 * request->room : 8;
        auto *grown = static_cast<Field *>(std::realloc(request->fields, room * sizeof(Field)));
        if (!grown) return 0;
        request->fields = grown;
        request->room = room;
    }
    const char *keptName = keep(request, name);
    if (!keptName) return 0;
    request->fields[request->count++] = Field{keptName, kept};
    return 1;
}

void ruvo_request_free(RuvoRequest *request) {
    if (!request) return;
    for (Text *node = request->texts; node;) {
        Text *next = node->next;
        std::free(node);
        node = next;
    }
    std::free(request->fields);
    std::free(request);
}

char *websGetVar(void *request, const char *name, const char *defaultValue) {
    const auto *req = static_cast<const RuvoRequest *>(request);
    if (req && name)
        if (const Field *field = findField(req, name)) return const_cast<char *>(field->value);
    return const_cast<char *>(defaultValue);
}

RuvoReply *ruvo_reply_new(void) { return static_cast<RuvoReply *>(std::calloc(1, sizeof(RuvoReply))); }

void ruvo_reply_free(RuvoReply *reply) {
    if (!reply) return;
    std::free(reply->text);
    std::free(reply->first);
    std::free(reply->second);
    std::free(reply);
}

void ruvo_reply_observe(RuvoReply *reply, RuvoReplyObserver observer, void *context) {
    reply->observer = observer;
    reply->context = context;
}

int ruvo_reply_kind(const RuvoReply *reply) { return reply->kind; }
int ruvo_reply_count(const RuvoReply *reply) { return reply->count; }
const char *ruvo_reply_text(const RuvoReply *reply) { return shown(reply->text); }
const char *ruvo_reply_first(const RuvoReply *reply) { return shown(reply->first); }
const char *ruvo_reply_second(const RuvoReply *reply) { return shown(reply->second); }

// An answer that cannot be kept (out of memory) is not taken: the hook is
// told -1 and the reply stays as it was.
int websGetCfgResponse(void *, void *replyTo, const char *text) {
    auto *reply = static_cast<RuvoReply *>(replyTo);
    if (!reply || !replace(reply->text, text)) return -1;
    reply->kind = RUVO_REPLY_GET;
    answered(reply);
    return 0;
}

int websSetCfgResponse(void *, void *replyTo, const char *first, const char *second) {
    auto *reply = static_cast<RuvoReply *>(replyTo);
    if (!reply) return -1;
    char *firstCopy = strdup(first ? first : ""), *secondCopy = strdup(second ? second : "");
    if (!firstCopy || !secondCopy) {
        std::free(firstCopy);
        std::free(secondCopy);
        return -1;
    }
    std::free(reply->first);
    std::free(reply->second);
    reply->first = firstCopy;
    reply->second = secondCopy;
    reply->kind = RUVO_REPLY_SET;
    answered(reply);
    return 0;
}

int ruvo_set_lan(const char *ip, const char *netmask) {
    if (!dotted(ip) || !dotted(netmask)) return 0;
    Lan &now = lan();
    std::strcpy(now.ip, ip);
    std::strcpy(now.netmask, netmask);
    return 1;
}

int getLanIp(char *buf32) {
    std::memcpy(buf32, lan().ip, sizeof lan().ip);
    return 0;
}

int getLanNetmask(char *buf32) {
    std::memcpy(buf32, lan().netmask, sizeof lan().netmask);
    return 0;
}

}  // extern "C"
