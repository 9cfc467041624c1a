/*
 * Takes a snapshot of the store inside the exclusive hook, then builds the document and checks it
 * from that private copy once the hook has returned.
 */
#include "daemon/check_api.h"

#include "config/document.h"
#include "daemon/config_checks.h"
#include "platform/ruvo.h"
#include "store/versions.h"

#include <arpa/inet.h>

namespace webcfgd {
namespace {

// The buffer starts zeroed, so a getter that writes nothing leaves an empty text, which does not
// parse and gives 0.
uint32_t lanValue(int (*get)(char *)) {
    char text[32] = {};
    get(text);
    text[sizeof text - 1] = '\0';
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1 ? ntohl(address.s_addr) : 0;
}

}  // namespace

ApiReply getCheck(ApiContext &context, const ApiRequest &) {
    apmib::StoreImage image;
    unsigned version = 0;
    std::string why;
    bool read = false;
    context.hooks.exclusive([&] { read = apmib::snapshot(image, version, why); });
    if (!read) return apiError(503, "The configuration cannot be read just now.");
    cJSON *document = config::documentOf(image);
    ApiReply reply{200, problemsJson(document, lanValue(getLanIp), lanValue(getLanNetmask))};
    cJSON_Delete(document);
    return reply;
}

}  // namespace webcfgd
