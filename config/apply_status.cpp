/*
 * Keeps an ApplyStatus as one JSON object on disk and formats times as ISO 8601 UTC text. Writing
 * builds the object, prints it and hands the whole text to replaceFileDurably; reading parses the
 * file and copies out the members it knows. Both directions spell the member names by hand, so a
 * name changed in one must change in the other. The time member is written as the caller filled it
 * in, not stamped here.
 */
#include "config/apply_status.h"

#include "config/durable_file.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace config {

// With a four-digit year the text takes 20 characters and a NUL, well within the 32 bytes. 0 gives
// "1970-01-01T00:00:00Z".
std::string isoTime(long long seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string isoTime() { return isoTime(static_cast<long long>(std::time(nullptr))); }

// The status is reset first, so a false return leaves the defaults. A member that is absent or of
// another type keeps its default too, and an empty object still reads as true.
bool readApplyStatus(const std::string &path, ApplyStatus &status) {
    status = {};
    FILE *file = std::fopen(path.c_str(), "re");
    if (!file) return false;
    char text[16384];
    // One byte is kept for the NUL that ends the text. An object running past 16383 bytes loses
    // its end and fails to parse.
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    cJSON *root = cJSON_Parse(text);
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return false;
    }
    const cJSON *rendered = cJSON_GetObjectItemCaseSensitive(root, "rendered");
    const cJSON *inForce = cJSON_GetObjectItemCaseSensitive(root, "in_force");
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(root, "result");
    const cJSON *message = cJSON_GetObjectItemCaseSensitive(root, "message");
    const cJSON *time = cJSON_GetObjectItemCaseSensitive(root, "time");
    const cJSON *services = cJSON_GetObjectItemCaseSensitive(root, "services");
    if (cJSON_IsString(services)) status.services = services->valuestring;
    const cJSON *load = cJSON_GetObjectItemCaseSensitive(root, "load");
    const cJSON *loadMessage = cJSON_GetObjectItemCaseSensitive(root, "load_message");
    if (cJSON_IsString(load)) status.load = load->valuestring;
    if (cJSON_IsString(loadMessage)) status.loadMessage = loadMessage->valuestring;
    if (cJSON_IsNumber(rendered) && rendered->valuedouble >= 0) status.rendered = static_cast<unsigned>(rendered->valuedouble);
    // A null in_force leaves inForceKnown false, which keeps "nothing known" apart from version 0.
    if (cJSON_IsNumber(inForce) && inForce->valuedouble >= 0) {
        status.inForceKnown = true;
        status.inForce = static_cast<unsigned>(inForce->valuedouble);
    }
    if (cJSON_IsString(result)) status.result = result->valuestring;
    if (cJSON_IsString(message)) status.message = message->valuestring;
    if (cJSON_IsString(time)) status.time = time->valuestring;
    // The strings had to be copied into status before this, since it frees the text they point to.
    cJSON_Delete(root);
    return true;
}

bool writeApplyStatus(const std::string &path, const ApplyStatus &status, std::string &why) {
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "rendered", status.rendered);
    if (status.inForceKnown)
        cJSON_AddNumberToObject(root, "in_force", status.inForce);
    else
        cJSON_AddNullToObject(root, "in_force");
    cJSON_AddStringToObject(root, "result", status.result.c_str());
    cJSON_AddStringToObject(root, "message", status.message.c_str());
    cJSON_AddStringToObject(root, "services", status.services.c_str());
    cJSON_AddStringToObject(root, "load", status.load.c_str());
    cJSON_AddStringToObject(root, "load_message", status.loadMessage.c_str());
    cJSON_AddStringToObject(root, "time", status.time.c_str());
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) {
        why = "cannot print the apply status";
        return false;
    }
    const std::string body = std::string(text) + "\n";
    std::free(text);

    return replaceFileDurably(path, body, 0600, why);
}

}  // namespace config
