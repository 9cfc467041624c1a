#include "daemon/check_api.h"

#include "daemon/config_checks.h"

namespace webcfgd {

ApiReply getCheck(ApiContext &context, const ApiRequest &) {
    StoredConfig config;
    context.hooks.exclusive([&config] { readStoredConfig(config); });
    return {200, problemsJson(config)};
}

}  // namespace webcfgd
