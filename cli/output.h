// What webcfg prints: aligned columns and name-value lists on standard
// output, the server's problems one line each on standard error.
#pragma once

#include <cjson/cJSON.h>

#include <string>

namespace webcfg {

struct Reply;

// A value as a person reads it: texts bare, null as "-", objects and
// arrays as compact JSON.
std::string textOf(const cJSON *value);

// The array's objects as columns, one per member name in the order the
// names first appear, under a heading of those names.
void printObjects(const cJSON *items);

// Every member of the object, one "name  value" line each.
void printMembers(const cJSON *object);

// "webcfg: <status> <title>: <detail>", then one line per errors[] entry
// ("webcfg: <pointer>: <detail>"). Older bodies ({"error"}, errors[] of
// path and error) are read the same way.
void printProblem(const Reply &reply);

// "webcfg: <message>" on standard error.
void complain(const std::string &message);

}  // namespace webcfg
