/*
 * Turns cJSON values and failed replies into text for a terminal. printObjects and printMembers
 * share printColumns, which knows nothing of JSON and asks a CellText function for each cell;
 * textOf words the values for both. Tables go to standard output, while printProblem sends its
 * lines through complain to standard error, so piped output holds data only.
 */
#include "cli/output.h"

#include "cli/http_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace webcfg {
namespace {

// The text belongs to the object and lives as long as it does. A missing member, one of another
// type or a null object gives nullptr, which printProblem uses to fall back.
const char *stringOf(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

}  // namespace

std::string textOf(const cJSON *value) {
    if (!value || cJSON_IsNull(value)) return "-";
    if (cJSON_IsString(value)) return value->valuestring;
    if (cJSON_IsBool(value)) return cJSON_IsTrue(value) ? "true" : "false";
    char text[64];
    if (cJSON_IsNumber(value)) {
        const double number = value->valuedouble;
        // Below 9e15, just under 2^53, a double holds every whole number exactly, so 3600 prints
        // as "3600" without exponent or fraction. Others get 17 digits, enough to read the same
        // double back.
        if (std::fabs(number) < 9e15 && number == std::floor(number))
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
        else
            std::snprintf(text, sizeof text, "%.17g", number);
        return text;
    }
    std::unique_ptr<char, void (*)(void *)> printed(cJSON_PrintUnformatted(value), cJSON_free);
    return printed ? printed.get() : "";
}

namespace {

// The text of a cell of the heading (row -1) or of a row.
using CellText = std::string (*)(const void *table, int row, size_t column);

// Every column as wide as its widest cell, the heading first.
void printColumns(int rows, size_t columns, CellText cell, const void *table) {
    // Each cell is asked for twice, once to measure and once to print, so a CellText must give the
    // same text both times. Widths count bytes.
    std::vector<size_t> widths(columns, 0);
    for (int row = -1; row < rows; ++row)
        for (size_t i = 0; i < columns; ++i) widths[i] = std::max(widths[i], cell(table, row, i).size());
    for (int row = -1; row < rows; ++row) {
        std::string line;
        for (size_t i = 0; i < columns; ++i) {
            const std::string text = cell(table, row, i);
            line += text;
            // Two spaces follow the widest cell: beside "router-1", "id" gets 8 - 2 + 2 = 8. The
            // last column has no padding, so lines carry no trailing blanks.
            if (i + 1 < columns) line.append(widths[i] - text.size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

struct ObjectTable {
    const cJSON *items;
    // Borrowed pointers: the items must outlive the table.
    std::vector<const char *> names;  // the items' own member names
};

std::string objectCell(const void *table, int row, size_t column) {
    const ObjectTable &t = *static_cast<const ObjectTable *>(table);
    if (row < 0) return t.names[column];
    // An item without this member yields null here, which textOf shows as "-".
    return textOf(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(t.items, row), t.names[column]));
}

std::string memberCell(const void *object, int row, size_t column) {
    // The heading, row -1, is member 0, so the first member takes the heading's place.
    const cJSON *member = cJSON_GetArrayItem(static_cast<const cJSON *>(object), row + 1);
    return column == 0 ? std::string(member->string) : textOf(member);
}

}  // namespace

void printObjects(const cJSON *items) {
    ObjectTable table{items, {}};
    const cJSON *item, *member;
    cJSON_ArrayForEach(item, items) {
        cJSON_ArrayForEach(member, item) {
            bool known = false;
            // Compares the text, since equal names in different items are separate strings.
            for (const char *name : table.names) known = known || !std::strcmp(name, member->string);
            if (!known) table.names.push_back(member->string);
        }
    }
    if (!table.names.empty()) printColumns(cJSON_GetArraySize(items), table.names.size(), objectCell, &table);
}

void printMembers(const cJSON *object) {
    // One row fewer than members, because memberCell starts at row -1. An empty object prints
    // nothing.
    if (cJSON_GetArraySize(object) > 0) printColumns(cJSON_GetArraySize(object) - 1, 2, memberCell, object);
}

void complain(const std::string &message) { std::fprintf(stderr, "webcfg: %s\n", message.c_str()); }

// A body that is not JSON leaves root null, and the lookups below then simply find nothing. The
// status is printed in any case.
void printProblem(const Reply &reply) {
    std::unique_ptr<cJSON, void (*)(cJSON *)> body(cJSON_ParseWithLength(reply.body.data(), reply.body.size()),
                                                  cJSON_Delete);
    const cJSON *root = body.get();
    const char *title = stringOf(root, "title");
    const char *detail = stringOf(root, "detail");
    if (!detail) detail = stringOf(root, "error");
    char status[16];
    std::snprintf(status, sizeof status, "%u", reply.status);
    std::string line = status;
    if (title) line.append(" ").append(title);
    else if (!detail) line.append(reply.status < 500 ? " the server refused the request" : " the server failed");
    // A short one-line body that is not JSON is shown as it is: "502 the server failed: Bad
    // gateway".
    if (detail) line.append(": ").append(detail);
    else if (!root && !reply.body.empty() && reply.body.size() < 200 && reply.body.find('\n') == std::string::npos)
        line.append(": ").append(reply.body);
    complain(line);
    const cJSON *entry;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(root, "errors")) {
        const char *where = stringOf(entry, "pointer");
        if (!where) where = stringOf(entry, "path");
        const char *why = stringOf(entry, "detail");
        if (!why) why = stringOf(entry, "error");
        std::string text = where ? where : "";
        if (why) text.append(where ? ": " : "").append(why);
        complain(text);
    }
}

}  // namespace webcfg
