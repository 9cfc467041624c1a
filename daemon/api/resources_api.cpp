/*
 * Serves the settings and the tables' items as JSON, working on an in-memory picture of the store.
 * A read takes a picture through readPicture, picks its part out and tags the reply with the
 * version that came with the picture. A write goes through change, which takes a picture, tests
 * If-Match, lets one of the Change functions edit it and writes it back, all within one
 * hooks.exclusive call. Except for a delete, a write that succeeded then takes a second picture to
 * show the result, and puts the tag of its own write on that reply.
 */
#include "daemon/api/resources_api.h"

#include "daemon/api/etag.h"
#include "daemon/api/history_api.h"
#include "daemon/operations/versions.h"

#include "config/resources.h"
#include "store/versions.h"

#include <cjson/cJSON.h>

#include <string>
#include <vector>

namespace webcfgd {
namespace {

using config::ItemChange;

// What a write changes in the picture of the store; false when it refuses,
// with the reply to give.
using Change = bool (*)(apmib::StoreImage &image, const ApiRequest &request, const cJSON *body, std::string &id,
                        ApiReply &refusal);

ApiReply storeFailure(const std::string &why) { return apiError(500, "the configuration cannot be read: " + why); }

ApiReply unknownTable(const std::string &table) {
    std::string why = "no table is named \"";
    why += table;
    why += '"';
    return apiError(404, why);
}

// The reply to an item change that did not happen.
ApiReply refusalOf(ItemChange outcome, const ApiRequest &request, const std::vector<config::ItemError> &errors) {
    std::string why;
    switch (outcome) {
    case ItemChange::NotFound:
        why = "no item of ";
        why += request.params[0];
        why += " has the id ";
        why += request.params[1];
        return apiError(404, why);
    case ItemChange::Duplicate:
        return apiError(409, "the same item is in the table already");
    case ItemChange::Full:
        return apiError(409, "the table holds as many items as it can");
    case ItemChange::Refused:
        return fieldErrors(422, errors);
    // The callers come here only with an outcome other than Done, so the 500 below answers a case
    // that should not occur.
    case ItemChange::Done:
        break;
    }
    return apiError(500, "unexpected outcome");
}

// Reads the committed picture inside the hook thread's store request.
bool readPicture(ApiContext &context, apmib::StoreImage &image, unsigned &version, std::string &why) {
    bool ok = false;
    // The lambda fills this frame's variables by reference, so ok is meaningful only because
    // exclusive returns after the lambda has run.
    context.hooks.exclusive([&] { ok = apmib::snapshot(image, version, why); });
    return ok;
}

ApiReply tagged(ApiReply reply, unsigned version) {
    reply.etag = etagOf(version);
    return reply;
}

// The body as JSON, refused (415, 400) when it is none or holds a NUL.
cJSON *bodyJson(const ApiRequest &request, ApiReply &refusal) {
    // Null means that refusal holds the reply to send; otherwise the caller owns the tree and must
    // delete it.
    if (!jsonBody(request, refusal)) return nullptr;
    cJSON *body = cJSON_ParseWithLength(request.body.data(), request.body.size());
    if (!body) {
        refusal = apiError(400, "the body is not JSON");
        return nullptr;
    }
    // A key given twice was refused before the handler (the server).
    if (std::string at = config::nulStringPath(request.body); !at.empty()) {
        cJSON_Delete(body);
        refusal = fieldErrors(400, {{at, "holds a NUL character"}});
        return nullptr;
    }
    return body;
}

// Read, change and write as one version, all in one store request, so no
// other write comes between the If-Match check and this one. reply is given
// the new version's tag.
ApiReply change(ApiContext &context, const ApiRequest &request, Change changeImage, ApiReply &done,
                std::string &id) {
    ApiReply refusal;
    cJSON *body = nullptr;
    // A DELETE carries no body to parse, and body stays null for it. Other methods are refused
    // here, before the store is touched.
    if (request.method != "DELETE" && !(body = bodyJson(request, refusal))) return refusal;
    bool refused = false;
    ChangeOutcome outcome = ChangeOutcome::Done;
    unsigned version = 0, newVersion = 0;
    std::string why;
    apmib::StoreImage image;
    context.hooks.exclusive([&] {
        if (!apmib::snapshot(image, version, why)) {
            outcome = ChangeOutcome::StoreFailed;
            return;
        }
        // Without If-Match the write is unconditional. With a tag of version 7 while the store is
        // at 8, the reply is 412 and carries the tag of 8.
        if (!request.ifMatch.empty() && !ifMatchAllows(request.ifMatch, version)) {
            refusal = tagged(apiError(412, "the configuration changed since it was read: read it again"), version);
            refused = true;
            return;
        }
        // The edit touches only the local picture. When it is refused, writeImage is not reached,
        // so whatever was altered in the picture is dropped and the store stays as it was.
        if (!changeImage(image, request, body, id, refusal)) {
            refused = true;
            return;
        }
        outcome = writeImage(image, originText("api", request.by).c_str(), newVersion, why);
    });
    // The lambda reads body, so it can be freed only now. This one call serves the refused, failed
    // and finished paths, and cJSON_Delete accepts the null of a DELETE.
    cJSON_Delete(body);
    // This test has to come first: after a refusal outcome still says Done, and the reply would
    // otherwise pass for a success.
    if (refused) return refusal;
    if (outcome != ChangeOutcome::Done) return apiError(500, why);
    done.etag = etagOf(newVersion);
    return done;
}

bool addChange(apmib::StoreImage &image, const ApiRequest &request, const cJSON *body, std::string &id,
               ApiReply &refusal) {
    std::vector<config::ItemError> errors;
    // writeItem passes id in empty and later uses it to look the item up and to build its
    // location, so addItem has to leave the new item's id there.
    const ItemChange outcome = config::addItem(image, request.params[0], body, id, errors);
    if (outcome == ItemChange::Done) return true;
    refusal = refusalOf(outcome, request, errors);
    return false;
}

bool replaceChange(apmib::StoreImage &image, const ApiRequest &request, const cJSON *body, std::string &id,
                   ApiReply &refusal) {
    std::vector<config::ItemError> errors;
    // The id comes from the path, and is also handed back through id so that writeItem can look
    // the item up as it does after an addition.
    id = request.params[1];
    const ItemChange outcome = config::replaceItem(image, request.params[0], id, body, errors);
    if (outcome == ItemChange::Done) return true;
    refusal = refusalOf(outcome, request, errors);
    return false;
}

bool removeChange(apmib::StoreImage &image, const ApiRequest &request, const cJSON *, std::string &,
                  ApiReply &refusal) {
    const ItemChange outcome = config::removeItem(image, request.params[0], request.params[1]);
    if (outcome == ItemChange::Done) return true;
    // A removal has no body whose fields could be wrong, hence the empty list of errors.
    refusal = refusalOf(outcome, request, {});
    return false;
}

bool settingsChange(apmib::StoreImage &image, const ApiRequest &, const cJSON *body, std::string &,
                    ApiReply &refusal) {
    std::vector<config::ItemError> errors;
    // setSettings tells only success or failure, so each failure is a 422 with the fields' errors.
    if (config::setSettings(image, body, errors)) return true;
    refusal = fieldErrors(422, errors);
    return false;
}

// The item as it now stands, once a write gave it id.
ApiReply itemReply(ApiContext &context, const std::string &table, const std::string &id, unsigned status) {
    apmib::StoreImage image;
    unsigned version = 0;
    std::string why;
    if (!readPicture(context, image, version, why)) return storeFailure(why);
    cJSON *item = config::findItem(image, table, id);
    // A miss is a 500 and not a 404, since the id belongs to a write that has just succeeded.
    if (!item) return apiError(500, "the item written is not in the table");
    // Nothing here frees item afterwards: the tree is jsonReply's from this call on.
    return jsonReply(status, item);
}

}  // namespace

ApiReply getSettings(ApiContext &context, const ApiRequest &) {
    apmib::StoreImage image;
    unsigned version = 0;
    std::string why;
    if (!readPicture(context, image, version, why)) return storeFailure(why);
    return tagged(jsonReply(200, config::settingsResource(image)), version);
}

ApiReply putSettings(ApiContext &context, const ApiRequest &request) {
    ApiReply done;
    std::string unused;
    ApiReply reply = change(context, request, settingsChange, done, unused);
    // On success change returns done with just its tag set, so the status done starts with must
    // stay below 300 for this test to tell it from a refusal.
    if (reply.status >= 300) return reply;
    ApiReply now = getSettings(context, request);
    now.etag = reply.etag;
    return now;
}

ApiReply getTable(ApiContext &context, const ApiRequest &request) {
    // The name is checked before the picture is taken, so an unknown table costs no store request.
    if (!config::isResourceTable(request.params[0])) return unknownTable(request.params[0]);
    apmib::StoreImage image;
    unsigned version = 0;
    std::string why;
    if (!readPicture(context, image, version, why)) return storeFailure(why);
    return tagged(jsonReply(200, config::tableResource(image, request.params[0])), version);
}

ApiReply getTableItem(ApiContext &context, const ApiRequest &request) {
    if (!config::isResourceTable(request.params[0])) return unknownTable(request.params[0]);
    apmib::StoreImage image;
    unsigned version = 0;
    std::string why;
    if (!readPicture(context, image, version, why)) return storeFailure(why);
    cJSON *item = config::findItem(image, request.params[0], request.params[1]);
    // The same 404 text as a replacement or removal of a missing id gives; params[1] is the id it
    // names.
    if (!item) return refusalOf(ItemChange::NotFound, request, {});
    return tagged(jsonReply(200, item), version);
}

namespace {

// An item written by change: answered as it now stands, with the new tag
// (and, when made, where it lives).
ApiReply writeItem(ApiContext &context, const ApiRequest &request, Change changeItem, unsigned status) {
    const std::string &table = request.params[0];
    // This comes before the body is looked at, so an unknown table is a 404 even when the body is
    // malformed.
    if (!config::isResourceTable(table)) return unknownTable(table);
    ApiReply done;
    std::string id;
    ApiReply reply = change(context, request, changeItem, done, id);
    if (reply.status >= 300) return reply;
    ApiReply item = itemReply(context, table, id, status);
    item.etag = reply.etag;
    // For the table port_forward and the id 0123456789abcdef this gives
    // /api/v1/tables/port_forward/0123456789abcdef.
    if (status == 201) {
        item.location = "/api/v1/tables/";
        item.location += table;
        item.location += '/';
        item.location += id;
    }
    return item;
}

}  // namespace

ApiReply postTableItem(ApiContext &context, const ApiRequest &request) {
    return writeItem(context, request, addChange, 201);
}

ApiReply putTableItem(ApiContext &context, const ApiRequest &request) {
    return writeItem(context, request, replaceChange, 200);
}

ApiReply deleteTableItem(ApiContext &context, const ApiRequest &request) {
    if (!config::isResourceTable(request.params[0])) return unknownTable(request.params[0]);
    // The reply is complete beforehand: change only adds the tag, and with the item gone there is
    // nothing to read back.
    ApiReply done{204, ""};
    std::string unused;
    return change(context, request, removeChange, done, unused);
}

}  // namespace webcfgd
