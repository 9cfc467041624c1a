// What every command shares: where the daemon is, the caller's token, how
// to print, and a call that reports its failure the one way.
#pragma once

#include "cli/http_client.h"

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

namespace webcfg {

// The exit statuses (webcfg(1) lists them).
enum Exit : int {
    kDone = 0,
    kRefused = 1,      // the server refused the request (4xx but those below)
    kUsage = 2,        // the command line is wrong, or a local file cannot be used
    kConflict = 3,     // 409 or 412: the configuration or a window is in the way
    kNotFound = 4,     // 404
    kUnreachable = 5,  // no connection, no trusted certificate, a timeout, 5xx
    kNotKept = 6,      // try: the configuration was undone or left to roll back; fleet push: not kept everywhere
};

// webcfg fleet: the broker, the signing key and how a push is rolled out.
struct FleetOptions {
    std::string broker, key, user, passwordFile;
    std::vector<std::string> to, probes;
    bool all = false, baseDigest = false;
    int canary = 1, batch = 10, maxFailures = 0;
    bool rolloutGiven = false;  // any option above that only push takes
};

struct Client {
    Endpoint endpoint;
    std::string token;
    bool json = false;
    int confirmSeconds = -1;  // try --confirm; -1 asks on the terminal
    std::string scope;        // token add --scope
    FleetOptions fleet;
};

struct JsonDeleter {
    void operator()(cJSON *value) const { cJSON_Delete(value); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

Json parseJson(const std::string &text);

// Runs the request. kDone for a 2xx reply; otherwise the failure is printed
// (the problem, or what went wrong below HTTP) and its exit status returned.
int call(const Client &client, const char *method, const std::string &path, const std::string &body, Reply &reply,
         const std::string &ifMatch = "");

// The reply's JSON, or nullptr after saying the server sent none.
Json replyJson(const Reply &reply);

// Prints the body as the server sent it (for --json).
void printBody(const Reply &reply);

// Reads a whole file ("-": standard input), at most kReplyLimit bytes.
bool readWholeFile(const std::string &file, std::string &text, std::string &error);

using Arguments = std::vector<std::string>;

// One command of the command line; args are those after its name.
int runCommand(Client &client, const std::string &command, const Arguments &args);

// The command names, for the usage text.
extern const char *const kCommandUsage;

}  // namespace webcfg
