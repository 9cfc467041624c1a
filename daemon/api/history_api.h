// The configuration's versions over the API: apply status, history, what a
// version changed, revert, and the configuration document in and out.
#pragma once

#include "daemon/api/api.h"

#include "config/document.h"

#include <cjson/cJSON.h>

#include <vector>

namespace webcfgd {

ApiReply getStatus(ApiContext &context, const ApiRequest &request);
ApiReply getHistory(ApiContext &context, const ApiRequest &request);
ApiReply getHistoryVersion(ApiContext &context, const ApiRequest &request);
ApiReply postRevert(ApiContext &context, const ApiRequest &request);
ApiReply getConfig(ApiContext &context, const ApiRequest &request);
ApiReply postConfig(ApiContext &context, const ApiRequest &request);

// The largest configuration document POST /api/config takes.
inline constexpr size_t kMaxConfigBody = 1024 * 1024;

// Prints node (and deletes it) as a reply.
ApiReply jsonReply(unsigned status, cJSON *node);
// {"errors": [{"pointer", "detail"}, ...]} with the given status; error,
// when given, is the sentence the problem's detail takes.
ApiReply fieldErrors(unsigned status, const std::vector<config::ItemError> &errors, const char *error = nullptr);
// {"version": n}
ApiReply versionReply(unsigned version);
// Whether a POST body is JSON; the 415 to give when not.
bool jsonBody(const ApiRequest &request, ApiReply &refusal);

}  // namespace webcfgd
