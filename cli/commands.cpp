// The commands: each turns its arguments into calls of the API and prints
// what came back.
#include "cli/client.h"
#include "cli/fleet.h"
#include "cli/output.h"
#include "cli/values.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace webcfg {
namespace {

// Names that get, add, set and del accept for a table and that go into request paths unchanged.
// "settings" is absent because get and set branch to it before they consult this list, while add
// and del refuse it.
constexpr const char *kTables[] = {"port_forward", "ip_port_filter", "mac_filter", "url_filter",
                                   "ip_qos",       "schedule",       "mac_qos"};

// Hands back kUsage so that a caller can complain and leave in one return statement.
int usage(const std::string &message) {
    complain(message);
    return kUsage;
}

bool isTable(const std::string &name) {
    for (const char *table : kTables)
        if (name == table) return true;
    return false;
}

// "settings" is put in front by hand because it is not in kTables.
int unknownTable(const std::string &name) {
    std::string known;
    for (const char *table : kTables) known.append(" ").append(table);
    return usage("no table " + name + "; the tables are settings" + known);
}

// Path segments taken from the command line are checked, never escaped:
// nothing an argument holds can reach another resource.
bool onlyOf(const std::string &text, const char *allowed, size_t most) {
    // The empty test is needed on its own: find_first_not_of finds nothing to object to in an
    // empty string, and an empty segment would change which path is named.
    return !text.empty() && text.size() <= most && text.find_first_not_of(allowed) == std::string::npos;
}

// Upper-case hex digits are refused too, so an id has to be typed as the listings print it.
bool isItemId(const std::string &id) { return onlyOf(id, "0123456789abcdef", 64); }

// Does no checking itself: table must have passed isTable before it gets here.
std::string tablePath(const std::string &table) { return "/api/v1/tables/" + table; }

// cJSON allocates the text, so cJSON_free has to release it; the characters are copied into the
// returned string first. A failed print gives an empty string.
std::string printed(const cJSON *value) {
    std::unique_ptr<char, void (*)(void *)> text(cJSON_PrintUnformatted(value), cJSON_free);
    return text ? text.get() : "";
}

// cJSON returns null for a null object, so lookups can be chained and tested once at the end. The
// result still belongs to object and is valid only while that tree lives.
const cJSON *member(const cJSON *object, const char *name) { return cJSON_GetObjectItemCaseSensitive(object, name); }

// Applies the FIELD=VALUE arguments from first on to object, each typed as
// like's member of that name shows it.
int assign(cJSON *object, const cJSON *like, const Arguments &args, size_t first) {
    if (first >= args.size()) return usage("name at least one FIELD=VALUE");
    // Stops at the first bad argument, with the earlier ones already set in object. Callers then
    // drop the object and send nothing, so a half-filled one does no harm.
    for (size_t i = first; i < args.size(); ++i) {
        std::string name, value, error;
        if (!splitAssignment(args[i].c_str(), name, value)) return usage("not FIELD=VALUE: " + args[i]);
        if (name == "id") return usage("an item's id is not a field: it follows from the fields");
        // member gives null when like is null or lacks the name, and then the value's own text
        // decides the type.
        if (!setTyped(object, name, value, member(like, name.c_str()), error)) return usage(error);
    }
    return kDone;
}

// "field: old -> new" for each field the arguments named, once written.
void reportChanges(const cJSON *before, const cJSON *after, const Arguments &args, size_t first) {
    // The names are read from the arguments again and looked up in both trees, so the new value
    // shown is the one in after, which may be the server's reply and not the text typed.
    for (size_t i = first; i < args.size(); ++i) {
        const std::string name = args[i].substr(0, args[i].find('='));
        std::printf("%s: %s -> %s\n", name.c_str(), textOf(member(before, name.c_str())).c_str(),
                    textOf(member(after, name.c_str())).c_str());
    }
}

// ---- Reading -----------------------------------------------------------------

int showMembers(const Client &client, const char *path) {
    Reply reply;
    // kDone is zero, so a nonzero result of call is both the test for failure and the command's
    // exit code. The other commands use the same pattern.
    if (int failed = call(client, "GET", path, "", reply)) return failed;
    // The comma runs printBody first and then makes kDone the returned value. With --json the body
    // is not parsed here, so it goes out before the JSON check below.
    if (client.json) return printBody(reply), kDone;
    Json root = replyJson(reply);
    if (!root) return kUnreachable;
    printMembers(root.get());
    return kDone;
}

// Like showMembers, but for a reply that wraps its rows in an array: "versions" for the history,
// "items" for the tokens.
int showList(const Client &client, const char *path, const char *listName) {
    Reply reply;
    if (int failed = call(client, "GET", path, "", reply)) return failed;
    if (client.json) return printBody(reply), kDone;
    Json root = replyJson(reply);
    if (!root) return kUnreachable;
    printObjects(member(root.get(), listName));
    return kDone;
}

int status(Client &client, const Arguments &) { return showMembers(client, "/api/status"); }

int history(Client &client, const Arguments &) { return showList(client, "/api/history", "versions"); }

int get(Client &client, const Arguments &args) {
    // Indexing without a size check relies on runCommand, which has already held the count against
    // the command's row in kCommands.
    const std::string &table = args[0];
    if (table == "settings") return showMembers(client, "/api/v1/settings");
    if (!isTable(table)) return unknownTable(table);
    Reply reply;
    if (int failed = call(client, "GET", tablePath(table), "", reply)) return failed;
    if (client.json) return printBody(reply), kDone;
    Json root = replyJson(reply);
    if (!root) return kUnreachable;
    // Only an explicit false reads as off; a reply without "enabled" is shown as on.
    std::printf("%s: %s\n", table.c_str(), cJSON_IsFalse(member(root.get(), "enabled")) ? "off" : "on");
    printObjects(member(root.get(), "items"));
    return kDone;
}

// ---- Writing items and settings ---------------------------------------------------

// What add types its fields by: the table's first item, or else the item's
// schema in the server's description; nullptr leaves the text to decide.
Json fieldTypes(const Client &client, const std::string &table) {
    // Asked quietly: a failure here leaves the typing to the text, and the
    // POST says what is wrong.
    Request request;
    request.path = tablePath(table);
    request.token = client.token;
    Reply reply;
    std::string error;
    // exchange tells whether a reply came at all, so the HTTP status has to be tested separately.
    if (exchange(client.endpoint, request, reply, error) && reply.status == 200) {
        Json root = parseJson(reply.body);
        // An empty table, a body that does not parse and a missing "items" all end as a null first
        // here, and the search goes on to the schema.
        const cJSON *first = cJSON_GetArrayItem(member(root.get(), "items"), 0);
        // first belongs to root, which is freed on return, so the caller gets a deep copy of its
        // own.
        if (cJSON_IsObject(first)) return Json(cJSON_Duplicate(first, 1));
    }
    Reply description;
    // The same request is sent again with another path, so it still carries the token.
    request.path = "/api/openapi.json";
    if (!exchange(client.endpoint, request, description, error) || description.status != 200) return nullptr;
    Json root = parseJson(description.body);
    // For port_forward this looks up components, schemas, Item.port_forward, properties. If a step
    // is missing, properties is null and the loop below runs zero times.
    const std::string name = "Item." + table;
    const cJSON *properties =
        member(member(member(member(root.get(), "components"), "schemas"), name.c_str()), "properties");
    // Builds a sample item whose 0, false and "" matter only for their types. A property of
    // another type, or with no single type word, gets no member, which leaves its typing to the
    // text.
    Json like(cJSON_CreateObject());
    const cJSON *property;
    cJSON_ArrayForEach(property, properties) {
        const cJSON *type = member(property, "type");
        const char *word = cJSON_IsString(type) ? type->valuestring : "";
        if (!std::strcmp(word, "integer") || !std::strcmp(word, "number"))
            cJSON_AddNumberToObject(like.get(), property->string, 0);
        else if (!std::strcmp(word, "boolean"))
            cJSON_AddFalseToObject(like.get(), property->string);
        else if (!std::strcmp(word, "string"))
            cJSON_AddStringToObject(like.get(), property->string, "");
    }
    return like;
}

int add(Client &client, const Arguments &args) {
    const std::string &table = args[0];
    if (!isTable(table)) return unknownTable(table);
    // Must come before assign, which needs the types. A malformed FIELD=VALUE is therefore
    // reported after this lookup, but still before anything is written.
    Json like = fieldTypes(client, table);
    Json item(cJSON_CreateObject());
    if (int wrong = assign(item.get(), like.get(), args, 1)) return wrong;
    Reply reply;
    if (int failed = call(client, "POST", tablePath(table), printed(item.get()), reply)) return failed;
    if (client.json) return printBody(reply), kDone;
    Json root = replyJson(reply);
    if (!root) return kUnreachable;
    std::printf("added %s %s\n", table.c_str(), textOf(member(root.get(), "id")).c_str());
    return kDone;
}

// GET, change the named fields, PUT with the GET's ETag: a change made by
// someone else in between is refused (412), not overwritten.
int setSettings(Client &client, const Arguments &args) {
    Reply current;
    if (int failed = call(client, "GET", "/api/v1/settings", "", current)) return failed;
    // Serves twice: as the types for assign and as the old values for reportChanges.
    Json like = replyJson(current);
    if (!like) return kUnreachable;
    // Carries just the named settings, whereas set sends the whole item back.
    Json changes(cJSON_CreateObject());
    if (int wrong = assign(changes.get(), like.get(), args, 1)) return wrong;
    Reply reply;
    if (int failed = call(client, "PUT", "/api/v1/settings", printed(changes.get()), reply, current.etag))
        return failed;
    if (client.json) return printBody(reply), kDone;
    Json now = replyJson(reply);
    // The write has succeeded by now, so an unreadable reply does not fail the command; the values
    // sent are reported instead.
    reportChanges(like.get(), now ? now.get() : changes.get(), args, 1);
    return kDone;
}

int set(Client &client, const Arguments &args) {
    const std::string &table = args[0];
    if (table == "settings") return setSettings(client, args);
    if (!isTable(table)) return unknownTable(table);
    // The row in kCommands allows two arguments because "set settings NAME=VALUE" has just two; an
    // item also needs its id, so the count is checked again here.
    if (args.size() < 3) return usage("set TABLE ID FIELD=VALUE...");
    if (!isItemId(args[1])) return usage("not an item id: " + args[1]);
    const std::string path = tablePath(table) + "/" + args[1];
    Reply current;
    if (int failed = call(client, "GET", path, "", current)) return failed;
    Json item = replyJson(current);
    if (!item) return kUnreachable;
    // Copied before the edits below, so it keeps the old values for the report as well as the
    // types for assign.
    Json like(cJSON_Duplicate(item.get(), 1));
    // The id follows from the fields, so the old one is not sent along with changed fields.
    cJSON_DeleteItemFromObjectCaseSensitive(item.get(), "id");
    if (int wrong = assign(item.get(), like.get(), args, 2)) return wrong;
    Reply reply;
    // Fields that were not named go back as the GET returned them. The ETag makes that sound: if
    // the item has changed since, the server refuses the PUT.
    if (int failed = call(client, "PUT", path, printed(item.get()), reply, current.etag)) return failed;
    if (client.json) return printBody(reply), kDone;
    Json root = replyJson(reply);
    if (!root) return kUnreachable;
    reportChanges(like.get(), root.get(), args, 2);
    // The old id may no longer name the item, so the new one is printed for the next set or del.
    std::printf("id: %s -> %s\n", args[1].c_str(), textOf(member(root.get(), "id")).c_str());
    return kDone;
}

int del(Client &client, const Arguments &args) {
    if (!isTable(args[0])) return unknownTable(args[0]);
    if (!isItemId(args[1])) return usage("not an item id: " + args[1]);
    Reply reply;
    if (int failed = call(client, "DELETE", tablePath(args[0]) + "/" + args[1], "", reply)) return failed;
    // With --json this prints nothing, and the exit code alone tells the outcome.
    if (!client.json) std::printf("deleted %s %s\n", args[0].c_str(), args[1].c_str());
    return kDone;
}

// ---- The whole configuration ---------------------------------------------------------

int exportDocument(Client &client, const Arguments &args) {
    Reply reply;
    if (int failed = call(client, "GET", "/api/v1/config", "", reply)) return failed;
    const std::string file = args.empty() ? "-" : args[0];
    // Opening with "wb" empties an existing file, so it comes after the GET: a failed request
    // leaves an earlier export as it was.
    std::FILE *out = file == "-" ? stdout : std::fopen(file.c_str(), "wb");
    if (!out) return usage("cannot write " + file + ": " + std::strerror(errno));
    const bool written = std::fwrite(reply.body.data(), 1, reply.body.size(), out) == reply.body.size();
    // Buffered data may fail to reach the disk only at the flush or close, so that result counts
    // as well. It stands first in the condition so that the file is closed even after a short
    // fwrite.
    if ((out == stdout ? std::fflush(out) : std::fclose(out)) != 0 || !written)
        return usage("cannot write " + file + ": " + std::strerror(errno));
    return kDone;
}

// "<prefix>version N" from a {"version": N} reply, or the JSON with --json.
int printVersion(const Client &client, const Reply &reply, const char *prefix) {
    if (client.json) return printBody(reply), kDone;
    Json root = replyJson(reply);
    if (!root) return kUnreachable;
    // With the prefix "imported: " and version 7 this prints "imported: version 7".
    std::printf("%sversion %s\n", prefix, textOf(member(root.get(), "version")).c_str());
    return kDone;
}

int importDocument(Client &client, const Arguments &args) {
    std::string document, error;
    if (!readWholeFile(args[0], document, error)) return usage(error);
    Reply reply;
    // The document is sent as read, and judging it is left to the server. No ETag is passed,
    // unlike in set.
    if (int failed = call(client, "PUT", "/api/v1/config", document, reply)) return failed;
    return printVersion(client, reply, "imported: ");
}

int revert(Client &client, const Arguments &args) {
    // Because just one to ten digits pass, the text can be put into the JSON body below without
    // quoting.
    if (!onlyOf(args[0], "0123456789", 10)) return usage("not a version number: " + args[0]);
    Reply reply;
    if (int failed = call(client, "POST", "/api/revert", "{\"version\": " + args[0] + "}", reply)) return failed;
    return printVersion(client, reply, "now ");
}

// ---- try: a configuration that goes back by itself unless kept ------------------------

// The operator's answer; anything but a yes (an end of input too) is no.
bool operatorSaysYes(bool stdinTaken) {
    std::fputs("Keep this configuration? [y/N] ", stderr);
    std::fflush(stderr);
    // When the document came from standard input, that stream is used up, so the answer is read
    // from the terminal itself. If there is no terminal to open, in is null and the answer is no.
    std::FILE *in = stdinTaken ? std::fopen("/dev/tty", "r") : stdin;
    char line[64] = "";
    const bool answered = in && std::fgets(line, sizeof line, in);
    if (in && in != stdin) std::fclose(in);
    if (!answered) std::fputs("\n", stderr);
    // Only the first character counts: "yes" and "Y" keep the configuration, while " y" with a
    // leading blank does not.
    return answered && (line[0] == 'y' || line[0] == 'Y');
}

// Ends the safe window either way. A successful undo returns kNotKept, not kDone, so a script can
// tell that the new configuration did not stay.
int closeWindow(const Client &client, bool keep) {
    Reply reply;
    if (int failed = call(client, "POST", keep ? "/api/safe/keep" : "/api/safe/undo", "", reply)) return failed;
    if (client.json) printBody(reply);
    // The window is already closed at this point, so an unreadable body only affects the text
    // printed, not the exit code.
    Json root = parseJson(reply.body);
    if (!client.json && keep) std::printf("kept: version %s\n", textOf(member(root.get(), "version")).c_str());
    if (!client.json && !keep)
        std::printf("undone: back to version %s (as version %s)\n", textOf(member(root.get(), "returned_to")).c_str(),
                    textOf(member(root.get(), "version")).c_str());
    return keep ? kDone : kNotKept;
}

int tryDocument(Client &client, const Arguments &args) {
    // The window outlasts the wait by half a minute, time for the check
    // and the keep; the server takes 30 to 600 seconds.
    constexpr int kSlack = 30, kLongest = 600, kAsking = 120;
    if (client.confirmSeconds > kLongest - kSlack) return usage("--confirm takes at most 570 seconds");
    std::string document, error;
    // Read before the window is opened, so an unreadable file leaves no window behind on the
    // router.
    if (!readWholeFile(args[0], document, error)) return usage(error);
    // A negative confirmSeconds means to ask the operator, within a window of 120 seconds.
    // Otherwise --confirm 60 gives a window of 90, 0 gives the server's minimum of 30, and 570
    // gives its maximum of 600.
    const int seconds = client.confirmSeconds < 0 ? kAsking : client.confirmSeconds + kSlack;
    Reply reply;
    if (int failed = call(client, "POST", "/api/safe/begin", "{\"seconds\": " + std::to_string(seconds) + "}", reply))
        return failed;
    // Parsed now because the PUT below reuses reply; "returns_to" is needed later for the message.
    Json window = parseJson(reply.body);
    if (int failed = call(client, "PUT", "/api/v1/config", document, reply)) {
        // Refused, nothing changed: the window has nothing to keep. Unanswered,
        // it may have been applied: undone now, or by the window itself.
        Reply closed;
        // The undo is tried after either kind of failure. Its own failure is mentioned only when
        // the PUT went unanswered, since a refused PUT changed nothing.
        if (call(client, "POST", "/api/safe/undo", "", closed) != kDone && failed == kUnreachable)
            complain("the safe window takes the configuration back by itself");
        // The PUT's failure is the exit code, whatever became of the undo.
        return failed;
    }
    Json written = parseJson(reply.body);
    if (!client.json)
        std::printf("trying version %s: back to version %s in %d seconds unless kept\n",
                    textOf(member(written.get(), "version")).c_str(),
                    textOf(member(window.get(), "returns_to")).c_str(), seconds);
    // Standard output may be buffered when it is not a terminal; without the flush, the message
    // could appear only after the prompt or the wait.
    std::fflush(stdout);
    if (client.confirmSeconds < 0) return closeWindow(client, operatorSaysYes(args[0] == "-"));
    // sleep returns the seconds left when a signal cuts it short, so the loop waits out the rest.
    // With 0 it does not wait at all.
    for (unsigned left = static_cast<unsigned>(client.confirmSeconds); left > 0;) left = sleep(left);
    Reply alive;
    Request probe;
    probe.path = "/api/status";
    probe.token = client.token;
    // A status other than 200 counts as no answer too; error is then empty and the message shows
    // the status number instead.
    if (!exchange(client.endpoint, probe, alive, error) || alive.status != 200) {
        complain("the router does not answer (" + (error.empty() ? std::to_string(alive.status) : error) +
                 "): its safe window takes the configuration back by itself");
        // No undo is sent to a router that does not answer; without a keep, the window runs out
        // and restores the old configuration.
        return kUnreachable;
    }
    return closeWindow(client, true);
}

// ---- Tokens and the session ----------------------------------------------------------------

int token(Client &client, const Arguments &args) {
    const std::string &what = args[0];
    constexpr const char *kNameLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    // The row in kCommands allows one or two arguments, so the exact count for each subcommand is
    // settled here and in the next test.
    if (what == "list" && args.size() == 1) return showList(client, "/api/v1/tokens", "items");
    if ((what != "add" && what != "del") || args.size() != 2)
        return usage("token add NAME | token list | token del NAME");
    // As the server takes them; "." and ".." would name another path.
    if (!onlyOf(args[1], kNameLetters, 32) || args[1] == "." || args[1] == "..")
        return usage("a token's name is 1 to 32 letters, digits, '.', '_' and '-'");
    Reply reply;
    if (what == "del") {
        if (int failed = call(client, "DELETE", "/api/v1/tokens/" + args[1], "", reply)) return failed;
        if (!client.json) std::printf("revoked %s\n", args[1].c_str());
        return kDone;
    }
    // Without --scope the token gets the narrower right, read.
    const std::string scope = client.scope.empty() ? "read" : client.scope;
    if (scope != "read" && scope != "admin") return usage("--scope is read or admin");
    Json request(cJSON_CreateObject());
    cJSON_AddStringToObject(request.get(), "name", args[1].c_str());
    cJSON_AddStringToObject(request.get(), "scope", scope.c_str());
    if (int failed = call(client, "POST", "/api/v1/tokens", printed(request.get()), reply)) return failed;
    if (client.json) return printBody(reply), kDone;
    Json root = replyJson(reply);
    if (!root) return kUnreachable;
    // The token goes alone to standard output and the remark below is a complaint, so a script can
    // capture the token by itself.
    std::printf("%s\n", textOf(member(root.get(), "token")).c_str());
    complain("the token is shown this once: only its hash is kept");
    return kDone;
}

// The password from standard input, without echo on a terminal.
int login(Client &client, const Arguments &) {
    termios saved{};
    // True only when saved really holds the terminal's settings, since they are written back
    // below. A password from a pipe skips the echo handling.
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        std::fputs("Password: ", stderr);
        // TCSAFLUSH also discards input typed before the prompt, so it is not taken as part of the
        // password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    char line[512] = "";
    // The result is kept and tested later, so that the terminal gets its echo back before the
    // function can return.
    const bool read = std::fgets(line, sizeof line, stdin);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // strcspn gives the full length when there is no line end, so this then just rewrites the
    // terminating zero.
    line[std::strcspn(line, "\r\n")] = '\0';
    Json request(cJSON_CreateObject());
    cJSON_AddStringToObject(request.get(), "password", line);
    // Comes before the test of read so that the buffer is wiped on both paths; explicit_bzero is
    // used because a plain memset of a buffer no longer read may be optimized away.
    explicit_bzero(line, sizeof line);
    if (!read) return usage("no password on standard input");
    std::string body = printed(request.get());
    cJSON_Delete(cJSON_DetachItemFromObject(request.get(), "password"));
    Reply reply;
    // The result is held back so that body is wiped before returning, whether or not the login
    // succeeded.
    const int failed = call(client, "POST", "/api/login", body, reply);
    explicit_bzero(body.data(), body.size());
    if (failed) return failed;
    if (client.json) return printBody(reply), kDone;
    Json root = replyJson(reply);
    if (!root) return kUnreachable;
    std::printf("%s\n", textOf(member(root.get(), "token")).c_str());
    return kDone;
}

struct CommandRow {
    const char *name;
    // Both bounds are inclusive. The commands index args on the strength of fewest, so lowering it
    // for a row means adding a check to its function.
    unsigned fewest, most;  // arguments after the name
    int (*run)(Client &, const Arguments &);
};

// The largest unsigned value, which in practice means no upper limit.
constexpr unsigned kMany = ~0u;
constexpr CommandRow kCommands[] = {
    {"status", 0, 0, status},         {"get", 1, 1, get},        {"add", 2, kMany, add},
    {"set", 2, kMany, set},           {"del", 2, 2, del},        {"export", 0, 1, exportDocument},
    {"import", 1, 1, importDocument}, {"try", 1, 1, tryDocument}, {"history", 0, 0, history},
    {"revert", 1, 1, revert},         {"token", 1, 2, token},    {"login", 0, 0, login},
    {"fleet", 1, 2, fleetCommand},
};

}  // namespace

// Written by hand, not built from kCommands or kTables, so a new command or table needs its line
// here as well.
const char *const kCommandUsage =
    "commands:\n"
    "  status                         versions committed and in force, the last apply\n"
    "  get TABLE | get settings       a table's items, or the settings\n"
    "  add TABLE FIELD=VALUE...       add an item at the table's end\n"
    "  set TABLE ID FIELD=VALUE...    change fields of an item (it gets a new id)\n"
    "  set settings NAME=VALUE...     change settings\n"
    "  del TABLE ID                   remove an item\n"
    "  export [FILE]                  the configuration document (standard output without FILE)\n"
    "  import FILE                    replace the configuration (- reads standard input)\n"
    "  try FILE [--confirm SECONDS]   replace it in a safe window, then keep or undo it\n"
    "  history                        the kept versions\n"
    "  revert VERSION                 back to a kept version\n"
    "  token add NAME [--scope read|admin] | token list | token del NAME\n"
    "  login                          a session token for the password on standard input\n"
    "  fleet keygen FILE              a signing key in FILE (0600), its public half in FILE.pub\n"
    "  fleet status [--json]          every router on the broker (--broker), online or not\n"
    "  fleet push DOCUMENT (--to ID[,ID...] | --all) [--canary N] [--batch N] [--max-failures N]\n"
    "             [--confirm SECONDS] [--probe tcp:HOST:PORT]... [--base-digest] [--json]\n"
    "                                 a document to routers, canaries first, then in batches\n"
    "tables: port_forward ip_port_filter mac_filter url_filter ip_qos schedule mac_qos\n";

// Finds the row by exact name, checks the argument count and returns the command's own result as
// the exit code. A wrong count or an unknown name ends in kUsage before a command runs.
int runCommand(Client &client, const std::string &command, const Arguments &args) {
    for (const CommandRow &row : kCommands) {
        if (command != row.name) continue;
        if (args.size() < row.fewest || args.size() > row.most)
            return usage("wrong number of arguments for " + command + " (webcfg --help)");
        return row.run(client, args);
    }
    return usage("no command " + command + " (webcfg --help)");
}

}  // namespace webcfg
