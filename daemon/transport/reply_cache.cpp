#include "daemon/transport/reply_cache.h"

#include "daemon/api/etag.h"
#include "host/ruvo_host.h"
#include "store/apmib_store.h"

#include <microhttpd.h>

#include <cstring>

namespace webcfgd {
namespace {

// The get hooks whose reply is a function of the committed store, the LAN
// settings and the fields named here. A hook that also read the clock, a
// file or another process would not belong here.
struct Kept {
    const char *hook;
    const char *const *keyFields;  // null-terminated
};

constexpr const char *kNoFields[] = {nullptr};
constexpr const char *kStationField[] = {"stationIp", nullptr};  // echoed back by the DMZ page

constexpr Kept kKept[] = {
    {"getFirewallType", kNoFields},      {"getVpnPassCfg", kNoFields},     {"getDMZCfg", kStationField},
    {"getRemoteCfg", kNoFields},         {"getIpPortFilterRules", kNoFields}, {"getMacFilterRules", kNoFields},
    {"getPortForwardRules", kNoFields},  {"getUrlFilterRules", kNoFields}, {"getParentalRules", kNoFields},
    {"getIpQosRules", kNoFields},        {"getMacQosRules", kNoFields},    {"getScheduleRules", kNoFields},
    {ReplyCache::kDocument, kNoFields},
};
constexpr size_t kKeptCount = sizeof kKept / sizeof kKept[0];

void appendPart(std::string &key, const char *text, size_t length) {
    key += std::to_string(length);
    key += ':';
    key.append(text, length);
}

// Every reply keys on the LAN settings, whether its hook shows them or not,
// so no row can forget them. Parts are length-prefixed: no two keys run
// together into the same text. A field takes its last value, as the
// request does; an absent one is told apart from an empty one.
void keyOf(const Kept &kept, const Fields &fields, std::string &key) {
    char ip[32] = {}, netmask[32] = {};
    getLanIp(ip);
    getLanNetmask(netmask);
    key.clear();
    appendPart(key, ip, strnlen(ip, sizeof ip));
    appendPart(key, netmask, strnlen(netmask, sizeof netmask));
    for (const char *const *name = kept.keyFields; *name; ++name) {
        const std::string *value = nullptr;
        for (const auto &[field, text] : fields)
            if (field == *name) value = &text;
        if (value)
            appendPart(key, value->data(), value->size());
        else
            key += '-';
    }
}

}  // namespace

KeptReply::KeptReply(std::string replyText, std::string replyEtag, MHD_Response *(*prepare)(const std::string &))
    : text(std::move(replyText)), etag(std::move(replyEtag)), response(prepare ? prepare(text) : nullptr) {
    if (response && !etag.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
}

KeptReply::~KeptReply() {
    if (response) MHD_destroy_response(response);
}

ReplyCache::ReplyCache(MHD_Response *(*prepare)(const std::string &)) : prepare_(prepare), slots_(kKeptCount) {}

int ReplyCache::slotOf(const std::string &hook) const {
    for (size_t i = 0; i < kKeptCount; ++i)
        if (hook == kKept[i].hook) return static_cast<int>(i);
    return -1;
}

std::shared_ptr<const KeptReply> ReplyCache::find(const std::string &hook, const Fields &fields) {
    const int at = slotOf(hook);
    if (at < 0) return nullptr;
    // One per thread, kept: a lookup takes no memory of its own.
    thread_local std::string key;
    keyOf(kKept[at], fields, key);
    const uint64_t state = apmib_committed_state();
    std::lock_guard<std::mutex> hold(lock_);
    const Slot &slot = slots_[static_cast<size_t>(at)];
    if (state == 0 || slot.state != state || slot.key != key) return nullptr;
    return slot.reply;
}

uint64_t ReplyCache::stateBeforeRun() const { return apmib_committed_state(); }

void ReplyCache::keep(const std::string &hook, const Fields &fields, uint64_t stateBefore,
                      const HookOutcome &outcome) {
    if (outcome.kind != RUVO_REPLY_GET) return;
    keepText(hook, fields, stateBefore, outcome.text, etagOf(outcome.version));
}

void ReplyCache::keepText(const std::string &name, const Fields &fields, uint64_t stateBefore,
                          const std::string &text, const std::string &etag) {
    const int at = slotOf(name);
    if (at < 0 || stateBefore == 0) return;
    if (apmib_committed_state() != stateBefore) return;
    auto reply = std::make_shared<const KeptReply>(text, etag, prepare_);
    std::string key;
    keyOf(kKept[at], fields, key);
    std::lock_guard<std::mutex> hold(lock_);
    Slot &slot = slots_[static_cast<size_t>(at)];
    slot.state = stateBefore;
    slot.key = std::move(key);
    slot.reply = std::move(reply);
}

}  // namespace webcfgd
