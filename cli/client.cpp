/*
 * Sends one request to the daemon and reduces its outcome to an exit status, with helpers that
 * parse a reply, print it as sent and read a local file. A failed call has already been printed
 * when its status comes back, while readWholeFile hands its error text to the caller.
 */
#include "cli/client.h"

#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace webcfg {

Json parseJson(const std::string &text) { return Json(cJSON_ParseWithLength(text.data(), text.size())); }

int call(const Client &client, const char *method, const std::string &path, const std::string &body, Reply &reply,
         const std::string &ifMatch) {
    Request request;
    request.method = method;
    request.path = path;
    request.token = client.token;
    request.body = body;
    request.ifMatch = ifMatch;
    std::string error;
    if (!exchange(client.endpoint, request, reply, error)) {
        complain(error);
        return kUnreachable;
    }
    if (reply.status >= 200 && reply.status < 300) return kDone;
    if (client.json && !reply.body.empty()) printBody(reply);
    printProblem(reply);
    if (reply.status == 404) return kNotFound;
    if (reply.status == 409 || reply.status == 412) return kConflict;
    // Besides the remaining 4xx, this takes 3xx and 5xx, which count as unreachable: 422 gives 1,
    // 503 gives 5.
    return reply.status >= 400 && reply.status < 500 ? kRefused : kUnreachable;
}

Json replyJson(const Reply &reply) {
    Json root = parseJson(reply.body);
    if (!root) complain("the server's reply is not JSON");
    return root;
}

void printBody(const Reply &reply) {
    std::fwrite(reply.body.data(), 1, reply.body.size(), stdout);
    if (!reply.body.empty() && reply.body.back() != '\n') std::fputc('\n', stdout);
}

bool readWholeFile(const std::string &file, std::string &text, std::string &error) {
    std::FILE *in = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
    if (!in) {
        error = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    char buffer[16384];
    size_t got;
    // The size is tested before each append, so a file of exactly kReplyLimit bytes passes and one
    // more byte takes text over the limit, where the check below sees it.
    text.clear();
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0 && text.size() <= kReplyLimit) text.append(buffer, got);
    const bool failed = std::ferror(in);
    if (in != stdin) std::fclose(in);
    if (failed) error = "cannot read " + file;
    else if (text.size() > kReplyLimit) error = file + " is larger than 2 MiB";
    // The caller must pass error in empty, since success is read from it.
    return error.empty();
}

}  // namespace webcfg
