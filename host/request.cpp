#include "host/ruvo_host.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

struct RuvoRequest {
    std::vector<std::pair<std::string, std::string>> fields;
};

struct RuvoReply {
    int kind = RUVO_REPLY_NONE;
    int count = 0;
    std::string text, first, second;
    RuvoReplyObserver observer = nullptr;
    void *context = nullptr;
};

namespace {

struct Lan {
    char ip[32];
    char netmask[32];
};

bool dotted(const char *text) {
    in_addr addr{};
    return text && inet_pton(AF_INET, text, &addr) == 1;
}

Lan initialLan() {
    Lan lan{};
    const char *ip = std::getenv("WEBCFG_LAN_IP");
    const char *mask = std::getenv("WEBCFG_LAN_NETMASK");
    std::strcpy(lan.ip, dotted(ip) ? ip : "192.168.1.1");
    std::strcpy(lan.netmask, dotted(mask) ? mask : "255.255.255.0");
    return lan;
}

Lan &lan() {
    static Lan value = initialLan();
    return value;
}

void answered(RuvoReply *reply) {
    ++reply->count;
    if (reply->observer) reply->observer(reply, reply->context);
}

}  // namespace

extern "C" {

RuvoRequest *ruvo_request_new(void) { return new (std::nothrow) RuvoRequest; }

int ruvo_request_set(RuvoRequest *request, const char *name, const char *value) {
    if (!request || !name || !value) return 0;
    for (auto &field : request->fields)
        if (field.first == name) {
            field.second = value;
            return 1;
        }
    request->fields.emplace_back(name, value);
    return 1;
}

void ruvo_request_free(RuvoRequest *request) { delete request; }

char *websGetVar(void *request, const char *name, const char *defaultValue) {
    const auto *req = static_cast<const RuvoRequest *>(request);
    if (req && name)
        for (const auto &field : req->fields)
            if (field.first == name) return const_cast<char *>(field.second.c_str());
    return const_cast<char *>(defaultValue);
}

RuvoReply *ruvo_reply_new(void) { return new (std::nothrow) RuvoReply; }
void ruvo_reply_free(RuvoReply *reply) { delete reply; }

void ruvo_reply_observe(RuvoReply *reply, RuvoReplyObserver observer, void *context) {
    reply->observer = observer;
    reply->context = context;
}

int ruvo_reply_kind(const RuvoReply *reply) { return reply->kind; }
int ruvo_reply_count(const RuvoReply *reply) { return reply->count; }
const char *ruvo_reply_text(const RuvoReply *reply) { return reply->text.c_str(); }
const char *ruvo_reply_first(const RuvoReply *reply) { return reply->first.c_str(); }
const char *ruvo_reply_second(const RuvoReply *reply) { return reply->second.c_str(); }

int websGetCfgResponse(void *, void *replyTo, const char *text) {
    auto *reply = static_cast<RuvoReply *>(replyTo);
    if (!reply) return -1;
    reply->kind = RUVO_REPLY_GET;
    reply->text = text ? text : "";
    answered(reply);
    return 0;
}

int websSetCfgResponse(void *, void *replyTo, const char *first, const char *second) {
    auto *reply = static_cast<RuvoReply *>(replyTo);
    if (!reply) return -1;
    reply->kind = RUVO_REPLY_SET;
    reply->first = first ? first : "";
    reply->second = second ? second : "";
    answered(reply);
    return 0;
}

int ruvo_set_lan(const char *ip, const char *netmask) {
    if (!dotted(ip) || !dotted(netmask)) return 0;
    std::strcpy(lan().ip, ip);
    std::strcpy(lan().netmask, netmask);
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
