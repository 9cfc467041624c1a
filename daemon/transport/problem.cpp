#include "daemon/transport/problem.h"

#include <cjson/cJSON.h>
#include <microhttpd.h>

#include <cstdlib>
#include <string>

namespace webcfgd {

std::string problemBody(unsigned status, std::string_view json) {
    cJSON *root = cJSON_ParseWithLength(json.data(), json.size());
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        root = cJSON_CreateObject();
    }
    const char *title = MHD_get_reason_phrase_for(status);
    if (!title || !*title) title = status >= 500 ? "Server Error" : "Client Error";
    if (!cJSON_HasObjectItem(root, "type")) cJSON_AddStringToObject(root, "type", "about:blank");
    if (!cJSON_HasObjectItem(root, "title")) cJSON_AddStringToObject(root, "title", title);
    cJSON_DeleteItemFromObjectCaseSensitive(root, "status");
    cJSON_AddNumberToObject(root, "status", status);
    if (!cJSON_HasObjectItem(root, "detail")) {
        const cJSON *error = cJSON_GetObjectItemCaseSensitive(root, "error");
        const char *detail = cJSON_IsString(error)                        ? error->valuestring
                             : cJSON_HasObjectItem(root, "errors")       ? "some values are refused: see errors"
                                                                          : title;
        cJSON_AddStringToObject(root, "detail", detail);
    }
    char *text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "{}";
    std::free(text);
    cJSON_Delete(root);
    return out;
}

}  // namespace webcfgd
