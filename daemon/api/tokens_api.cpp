/*
 * Answers the calls that list, make and revoke API tokens, translating between JSON and the token
 * store in context.tokens. Each outcome the store reports is mapped to an HTTP status here, and
 * the store itself decides whether a name is taken or the limit is reached. The secret of a token
 * passes through postToken() alone, in the reply that creates it.
 */
#include "daemon/api/tokens_api.h"

#include "daemon/accounts/password.h"
#include "daemon/api/history_api.h"
#include "daemon/api/utc_time.h"

#include <cjson/cJSON.h>

#include <memory>

namespace webcfgd {
namespace {

// A time of 0 stands for none and becomes JSON null; 86400 becomes "1970-01-02T00:00:00Z".
void addTime(cJSON *object, const char *key, int64_t when) {
    if (when == 0) cJSON_AddNullToObject(object, key);
    else cJSON_AddStringToObject(object, key, utcText(static_cast<std::time_t>(when)).c_str());
}

// The text member key of the body, or null when it is missing or not text.
const char *textMember(const cJSON *body, const char *key) {
    // The pointer belongs to body and dies with it. Key case matters, and a missing key gives a
    // null item, which cJSON_IsString() answers with false.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(body, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

}  // namespace

ApiReply getTokens(ApiContext &context, const ApiRequest &) {
    cJSON *root = cJSON_CreateObject();
    cJSON *items = cJSON_AddArrayToObject(root, "items");
    for (const TokenInfo &token : context.tokens.list()) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "name", token.name.c_str());
        cJSON_AddStringToObject(item, "scope", scopeName(token.scope));
        addTime(item, "created", token.created);
        addTime(item, "lastUsed", token.lastUsed);
        cJSON_AddItemToArray(items, item);
    }
    return jsonReply(200, root);
}

// Checks run from the form of the body to its members, and nothing is stored until all have
// passed. The parse length counts the string's closing NUL, because cJSON, when told to insist on
// a terminator, looks for it within that length.
ApiReply postToken(ApiContext &context, const ApiRequest &request) {
    ApiReply refusal;
    if (!jsonBody(request, refusal)) return refusal;
    // Text after the value is refused too.
    std::unique_ptr<cJSON, void (*)(cJSON *)> body(
        cJSON_ParseWithLengthOpts(request.body.c_str(), request.body.size() + 1, nullptr, 1), cJSON_Delete);
    if (!body) return apiError(400, "the body is not JSON");
    if (!cJSON_IsObject(body.get())) return apiError(400, "the body must be a JSON object");
    const char *name = textMember(body.get(), "name");
    if (!name || !goodTokenName(name))
        return apiError(422, "name must be 1 to 32 of A-Z, a-z, 0-9, '.', '_' and '-' (not \".\" or \"..\")");
    const char *scopeText = textMember(body.get(), "scope");
    TokenScope scope = TokenScope::Read;
    // An absent scope is refused as well: the Read that scope starts with is no default for
    // callers.
    if (!scopeText || !parseScope(scopeText, scope)) return apiError(422, "scope must be \"read\" or \"admin\"");

    std::string secret, why;
    TokenInfo info;
    // Only Done leaves the switch; the other outcomes return their error, so secret and info are
    // used below only once the token is made.
    switch (context.tokens.make(name, scope, secret, info, why)) {
    case Tokens::Made::Done: break;
    case Tokens::Made::BadName: return apiError(422, "that name cannot be a token's");
    case Tokens::Made::Taken: return apiError(409, "a token of that name exists already");
    case Tokens::Made::Full: return apiError(409, "there are 32 tokens already: revoke one first");
    case Tokens::Made::StoreFailed: return apiError(500, "the token could not be stored: " + why);
    }
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "name", info.name.c_str());
    cJSON_AddStringToObject(root, "scope", scopeName(info.scope));
    addTime(root, "created", info.created);
    cJSON_AddStringToObject(root, "token", secret.c_str());
    // The JSON tree has its own copy of the text by now, so clearing this one leaves the reply
    // intact.
    wipe(secret);
    ApiReply reply = jsonReply(201, root);
    // The name goes into the path unescaped, which relies on goodTokenName() having passed it
    // above. It is the path that DELETE takes for this token.
    reply.location = "/api/v1/tokens/";
    reply.location += info.name;
    return reply;
}

ApiReply deleteToken(ApiContext &context, const ApiRequest &request) {
    std::string why;
    // params[0] is the "{name}" segment of the route, so this handler needs a row with that
    // parameter.
    switch (context.tokens.revoke(request.params[0], why)) {
    case Tokens::Revoked::Done: return {204, ""};
    case Tokens::Revoked::Unknown: return apiError(404, "no token of that name");
    // The token is already refused at this point, yet the caller gets a 500, since the revocation
    // would not outlast a restart.
    case Tokens::Revoked::NotStored: break;
    }
    return apiError(500, "the token is revoked, but until the token file is written it returns at a restart: " + why);
}

}  // namespace webcfgd
