/*
 * Turns name=value arguments into typed JSON members. splitAssignment cuts the argument in two,
 * and setTyped picks the type from an example value or, without one, from the look of the text.
 */
#include "cli/values.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace webcfg {
namespace {

// A whole JSON number and nothing more ("08" and " 1" are not).
bool readNumber(const std::string &text, double &number) {
    if (text.empty() || text.size() > 40) return false;
    // The digit test skips a minus sign, so "-0.5" passes while "-" and "-08" fail.
    size_t at = text[0] == '-' ? 1 : 0;
    if (at >= text.size() || text[at] < '0' || text[at] > '9' || (text[at] == '0' && at + 1 < text.size() &&
                                                                   text[at + 1] >= '0' && text[at + 1] <= '9'))
        return false;
    char *end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // strtod also takes hex, "inf" and "nan", which JSON lacks; the letters rule them out.
    return end == text.c_str() + text.size() && std::isfinite(number) &&
           text.find_first_of("xXpPiInN") == std::string::npos;
}

}  // namespace

bool splitAssignment(const char *argument, std::string &name, std::string &value) {
    // Splits at the first equals sign: "a=b=c" gives "a" and "b=c". "a=" gives an empty value.
    const char *equals = std::strchr(argument, '=');
    if (!equals || equals == argument) return false;
    name.assign(argument, equals);
    value = equals + 1;
    return true;
}

bool setTyped(cJSON *object, const std::string &name, const std::string &text, const cJSON *like,
              std::string &error) {
    // A null example says nothing about the type, so the text decides.
    if (cJSON_IsNull(like)) like = nullptr;
    cJSON *value = nullptr;
    double number = 0;
    const bool isBool = text == "true" || text == "false";
    if (cJSON_IsNumber(like) || (!like && !isBool && readNumber(text, number))) {
        if (!readNumber(text, number)) {
            error = name + " takes a number, not \"" + text + "\"";
            return false;
        }
        value = cJSON_CreateNumber(number);
    } else if (cJSON_IsBool(like) || (!like && isBool)) {
        if (!isBool) {
            error = name + " takes true or false, not \"" + text + "\"";
            return false;
        }
        value = cJSON_CreateBool(text == "true");
    } else {
        value = cJSON_CreateString(text.c_str());
    }
    // Adding an existing name would leave two members with it, so that one is replaced.
    if (cJSON_GetObjectItemCaseSensitive(object, name.c_str()))
        cJSON_ReplaceItemInObjectCaseSensitive(object, name.c_str(), value);
    else
        cJSON_AddItemToObject(object, name.c_str(), value);
    return true;
}

}  // namespace webcfg
