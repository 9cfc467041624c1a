// FIELD=VALUE arguments as JSON members, typed as the server shows the
// field.
#pragma once

#include <cjson/cJSON.h>

#include <string>

namespace webcfg {

// Splits "name=value" at its first "="; false when there is none or the
// name is empty.
bool splitAssignment(const char *argument, std::string &name, std::string &value);

// Sets object's member name to text read as the JSON type of like: a number
// for a number, true or false for a boolean, else the text as it is. With
// no like (a field the server showed nothing of), "true" and "false" are
// booleans, a JSON number is a number, anything else text. False, with
// error, when the text is not of like's type.
bool setTyped(cJSON *object, const std::string &name, const std::string &text, const cJSON *like,
              std::string &error);

}  // namespace webcfg
