// POST /api/revert {"version": n}: one new version equal to version n,
// applied once.
#include "daemon/api/history_api.h"
#include "daemon/operations/versions.h"

#include <cmath>

namespace webcfgd {

ApiReply postRevert(ApiContext &context, const ApiRequest &request) {
    ApiReply refusal;
    if (!jsonBody(request, refusal)) return refusal;
    // Malformed JSON gives a null tree; the cJSON lookups accept null, so it ends in the same 400
    // as a missing or wrong version.
    cJSON *body = cJSON_Parse(request.body.c_str());
    const cJSON *version = cJSON_GetObjectItemCaseSensitive(body, "version");
    // Refuses 0, 2.5, 1e9 and the text "3". The upper bound also keeps the cast to unsigned in
    // range.
    const bool whole = cJSON_IsNumber(version) && version->valuedouble >= 1 && version->valuedouble < 1e9 &&
                       std::floor(version->valuedouble) == version->valuedouble;
    const unsigned n = whole ? static_cast<unsigned>(version->valuedouble) : 0;
    // version points into body, so n is copied out before this.
    cJSON_Delete(body);
    if (!whole) return apiError(400, "the body must be {\"version\": <number>}");
    ChangeOutcome outcome = ChangeOutcome::StoreFailed;
    unsigned now = 0;
    std::string why;
    context.hooks.exclusive([&] { outcome = revertTo(n, originText("revert", request.by).c_str(), now, why); });
    switch (outcome) {
    case ChangeOutcome::Done:
        return versionReply(now);
    // A version no longer kept is the client's 404; other failures are a 500.
    case ChangeOutcome::NotKept:
        return apiError(404, why);
    default:
        return apiError(500, why);
    }
}

}  // namespace webcfgd
