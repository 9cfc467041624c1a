// Our host framework's own side: what the daemon and the test host use to
// drive hooks. The module never calls these: it sees only platform/ruvo.h.
#pragma once

#include "platform/ruvo.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hook registry, in registration order.
HookHandler ruvo_hook_find(const char *name);
int ruvo_hook_count(void);
const char *ruvo_hook_name(int index);
void ruvo_hook_clear(void);

// A request: named text fields. websGetVar's results stay valid until the
// request is freed.
typedef struct RuvoRequest RuvoRequest;
RuvoRequest *ruvo_request_new(void);
// Adds or replaces a field; returns 0 when out of memory.
int ruvo_request_set(RuvoRequest *request, const char *name, const char *value);
void ruvo_request_free(RuvoRequest *request);

// What a hook answered: passed to the hook as replyTo.
enum RuvoReplyKind { RUVO_REPLY_NONE = 0, RUVO_REPLY_GET, RUVO_REPLY_SET };
typedef struct RuvoReply RuvoReply;
typedef void (*RuvoReplyObserver)(const RuvoReply *reply, void *context);
RuvoReply *ruvo_reply_new(void);
void ruvo_reply_free(RuvoReply *reply);
// Called at the moment of each answer, for instance to note what had
// already happened when the answer went out.
void ruvo_reply_observe(RuvoReply *reply, RuvoReplyObserver observer, void *context);
int ruvo_reply_kind(const RuvoReply *reply);   // kind of the last answer
int ruvo_reply_count(const RuvoReply *reply);  // answers given
const char *ruvo_reply_text(const RuvoReply *reply);    // get text, "" if none
const char *ruvo_reply_first(const RuvoReply *reply);   // acknowledgement fields
const char *ruvo_reply_second(const RuvoReply *reply);

// LAN address and netmask that getLanIp/getLanNetmask give. Defaults come
// from $WEBCFG_LAN_IP and $WEBCFG_LAN_NETMASK, else 192.168.1.1/255.255.255.0.
// Returns 0 when a text is not a dotted IPv4 address.
int ruvo_set_lan(const char *ip, const char *netmask);

#ifdef __cplusplus
}
#endif
