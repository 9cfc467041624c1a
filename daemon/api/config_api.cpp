// GET /api/config: the whole configuration as one document. POST
// /api/config: a document checked whole, then written as one version and
// applied once; a bad one is refused item by item and writes nothing.
#include "daemon/api/etag.h"
#include "daemon/api/history_api.h"
#include "daemon/operations/versions.h"

#include "config/document.h"
#include "store/versions.h"

namespace webcfgd {

ApiReply getConfig(ApiContext &context, const ApiRequest &) {
    apmib::StoreImage image;
    unsigned version = 0;
    bool ok = false;
    std::string why;
    context.hooks.exclusive([&] { ok = apmib::snapshot(image, version, why); });
    if (!ok) return apiError(500, "the configuration cannot be read: " + why);
    // The version the document was read at, in the same read.
    ApiReply reply = jsonReply(200, config::documentOf(image));
    reply.etag = etagOf(version);
    return reply;
}

ApiReply postConfig(ApiContext &context, const ApiRequest &request) {
    ApiReply refusal;
    if (!jsonBody(request, refusal)) return refusal;
    cJSON *document = cJSON_Parse(request.body.c_str());
    if (!document) return apiError(400, "the body is not JSON");
    ChangeOutcome outcome = ChangeOutcome::Refused;
    unsigned version = 0;
    std::vector<config::ItemError> errors;
    std::string why;
    if (std::string at = config::nulStringPath(request.body); !at.empty())
        errors.push_back({std::move(at), "holds a NUL character"});
    else
        context.hooks.exclusive([&] { outcome = importDocument(document, version, errors, why, originText("import", request.by).c_str()); });
    cJSON_Delete(document);
    if (outcome == ChangeOutcome::Done) return versionReply(version);
    if (outcome != ChangeOutcome::Refused) return apiError(500, why);
    return fieldErrors(422, errors);
}

}  // namespace webcfgd
