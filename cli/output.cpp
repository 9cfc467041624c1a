#include "cli/output.h"

#include "cli/http_client.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace webcfg {
namespace {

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
        if (std::fabs(number) < 9e15 && number == std::floor(number))
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
        else
            std::snprintf(text, sizeof text, "%.17g", number);
        return text;
    }
    std::unique_ptr<char, void (*)(void *)> printed(cJSON_PrintUnformatted(value), cJSON_free);
    return printed ? printed.get() : "";
}

void printColumns(const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> widths;
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            if (row[i].size() > widths[i]) widths[i] = row[i].size();
        }
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

void printObjects(const cJSON *items) {
    std::vector<std::string> names;
    const cJSON *item, *member;
    cJSON_ArrayForEach(item, items) {
        cJSON_ArrayForEach(member, item) {
            bool known = false;
            for (const std::string &name : names) known = known || name == member->string;
            if (!known) names.push_back(member->string);
        }
    }
    std::vector<std::vector<std::string>> rows{names};
    cJSON_ArrayForEach(item, items) {
        std::vector<std::string> row;
        for (const std::string &name : names) row.push_back(textOf(cJSON_GetObjectItemCaseSensitive(item, name.c_str())));
        rows.push_back(row);
    }
    if (!names.empty()) printColumns(rows);
}

void printMembers(const cJSON *object) {
    std::vector<std::vector<std::string>> rows;
    const cJSON *member;
    cJSON_ArrayForEach(member, object) rows.push_back({member->string, textOf(member)});
    printColumns(rows);
}

void complain(const std::string &message) { std::fprintf(stderr, "webcfg: %s\n", message.c_str()); }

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
