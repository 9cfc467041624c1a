// GET /api/check: the problems of the stored configuration, and of how it
// is enforced: the router not enforcing at all, parts switched off that
// hold rules, factory settings that could not be imported.
#pragma once

#include "daemon/api/api.h"

#include <string>

namespace webcfgd {

ApiReply getCheck(ApiContext &context, const ApiRequest &request);

// Why the factory settings were not imported at this start ("" when they
// were, or none were asked for); listed by the check while it stands.
void setFactoryProblem(const std::string &why);

}  // namespace webcfgd
