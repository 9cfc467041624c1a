/*
 * Turns the command line and the environment into a Client and runs one command with it. Values
 * are first gathered as plain text in Settings, where empty means not given; commandLine then
 * fills in a missing daemon URL, checks and converts each value, and calls runCommand with the
 * words that are left. The order matters: the environment is read before the arguments so that
 * these override it, and the default daemon is chosen only once it is known that no URL was given
 * and that the command is not fleet. A usage error found here ends the run before any command
 * starts.
 */
#include "cli/command_line.h"

#include "cli/client.h"
#include "cli/output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace webcfg {
namespace {

// Numbers stay text until they are checked, so that "not given" differs from a given 0 or a given
// default. An empty value, as in --timeout=, counts as not given.
struct Settings {
    std::string url, token, ca, fingerprint, timeout, confirm, scope;
    std::string broker, key, fleetUser, fleetPasswordFile, canary, batch, maxFailures;
    std::vector<std::string> to, probes;
    bool json = false, help = false, all = false, baseDigest = false;
};

// Each row sets exactly one of text, toggle and many, which decides where the value goes. A row
// with an env name must set text, because the environment is written through that member without a
// test.
struct OptionRow {
    const char *flag;
    const char *env;  // nullptr: command line only
    std::string Settings::*text;
    bool Settings::*toggle;
    const char *help;
    std::vector<std::string> Settings::*many = nullptr;  // an option given more than once
};

constexpr OptionRow kOptions[] = {
    {"--url", "WEBCFG_URL", &Settings::url, nullptr, "the daemon, http://HOST:PORT or https://HOST:PORT"},
    {"--token", "WEBCFG_TOKEN", &Settings::token, nullptr, "an API token or a session token"},
    {"--ca", "WEBCFG_CA", &Settings::ca, nullptr,
     "PEM certificate(s) to trust for https (the daemon's tls.crt), and for mqtts"},
    {"--fingerprint", "WEBCFG_FINGERPRINT", &Settings::fingerprint, nullptr,
     "SHA-256 fingerprint the daemon's certificate must have"},
    {"--timeout", nullptr, &Settings::timeout, nullptr, "seconds to wait for the daemon (default 60)"},
    {"--json", nullptr, nullptr, &Settings::json, "print the server's JSON as it is"},
    {"--confirm", nullptr, &Settings::confirm, nullptr,
     "try: keep after SECONDS if the router still answers; fleet push: each router's window (default 60)"},
    {"--scope", nullptr, &Settings::scope, nullptr, "token add: read (the default) or admin"},
    {"--broker", "WEBCFG_FLEET_BROKER", &Settings::broker, nullptr, "fleet: the broker, mqtt://HOST:PORT or mqtts://HOST:PORT"},
    {"--key", "WEBCFG_FLEET_KEY", &Settings::key, nullptr, "fleet push: the signing key (fleet keygen)"},
    {"--fleet-user", "WEBCFG_FLEET_USER", &Settings::fleetUser, nullptr, "fleet: the broker's user name"},
    {"--fleet-password-file", "WEBCFG_FLEET_PASSWORD_FILE", &Settings::fleetPasswordFile, nullptr,
     "fleet: a file whose first line is that user's password"},
    {"--to", nullptr, nullptr, nullptr, "fleet push: these routers, ID[,ID...]", &Settings::to},
    {"--all", nullptr, nullptr, &Settings::all, "fleet push: every router online"},
    {"--canary", nullptr, &Settings::canary, nullptr, "fleet push: routers pushed alone first (default 1)"},
    {"--batch", nullptr, &Settings::batch, nullptr, "fleet push: routers pushed at once after them (default 10)"},
    {"--max-failures", nullptr, &Settings::maxFailures, nullptr, "fleet push: failures that still go on (default 0)"},
    {"--probe", nullptr, nullptr, nullptr, "fleet push: tcp:HOST:PORT each router must reach to keep it",
     &Settings::probes},
    {"--base-digest", nullptr, nullptr, &Settings::baseDigest,
     "fleet push: only onto the configuration each router's state shows"},
    {"--help", nullptr, nullptr, &Settings::help, "show this text"},
};

void printUsage(std::FILE *out) {
    std::fputs("usage: webcfg [options] COMMAND [ARGS]\n", out);
    // The variable follows the help text in brackets, as in [$WEBCFG_URL], on rows that have one.
    for (const OptionRow &row : kOptions)
        std::fprintf(out, "  %-21s %s%s%s%s\n", row.flag, row.help, row.env ? " [$" : "", row.env ? row.env : "",
                     row.env ? "]" : "");
    std::fputs(kCommandUsage, out);
}

// "--flag VALUE", "--flag=VALUE" or a toggle anywhere among the arguments;
// the others, in order, are the command and its arguments. "--" ends the
// options.
bool parseArguments(int argc, char **argv, Settings &settings, Arguments &words, std::string &error) {
    // The environment goes in first so that an option on the command line replaces it. A variable
    // set to nothing is treated as unset.
    for (const OptionRow &row : kOptions) {
        const char *value = row.env ? std::getenv(row.env) : nullptr;
        if (value && *value) settings.*row.text = value;
    }
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
            continue;
        }
        // A lone "-" is not an option and stays a word, so a command can take it as the name for
        // standard input.
        if (!options || std::strncmp(arg, "--", 2) != 0) {
            words.push_back(arg);
            continue;
        }
        const OptionRow *found = nullptr;
        const char *value = nullptr;
        for (const OptionRow &row : kOptions) {
            const size_t n = std::strlen(row.flag);
            // The flag must match whole: --token also starts with --to, but the "k" after it is
            // neither the end nor "=", so that row is passed over. A toggle takes no "=", so
            // --json=1 matches no row and is reported as unknown.
            if (std::strncmp(arg, row.flag, n) != 0 || (arg[n] && (arg[n] != '=' || row.toggle))) continue;
            found = &row;
            if (arg[n] == '=') value = arg + n + 1;
        }
        if (!found) {
            error = std::string("unknown option ") + arg;
            return false;
        }
        if (found->toggle) {
            settings.*found->toggle = true;
            continue;
        }
        if (!value && i + 1 >= argc) {
            error = std::string(found->flag) + " needs a value";
            return false;
        }
        // Without "=" the next argument is the value whatever it looks like, and ++i keeps it from
        // being read again as a word or an option.
        const char *given = value ? value : argv[++i];
        // Repeating a many option collects the values in order; repeating a text option keeps the
        // last one.
        if (found->many) (settings.*found->many).push_back(given);
        else settings.*found->text = given;
    }
    return true;
}

// A whole number from 0 to most, or -1.
int wholeNumber(const std::string &text, int most) {
    // Six digits at most keep atoi far from overflow, and the digit test refuses signs, spaces and
    // units. The length counts leading zeros too.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    const int number = std::atoi(text.c_str());
    return number <= most ? number : -1;
}

// 32 hex pairs, with or without colons, as the daemon prints them.
bool readFingerprint(const std::string &text, std::string &fingerprint) {
    fingerprint.clear();
    for (char c : text) {
        if (c == ':') continue;
        // strchr also finds the terminating zero of its string, so a zero character in the text
        // has to be refused separately.
        if (!std::strchr("0123456789abcdefABCDEF", c) || !c) return false;
        // Of the characters that get this far only a to f are at or above 'a', so "ab:0c" becomes
        // "AB0C".
        fingerprint += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
    }
    // 64 digits are the 32 bytes of a SHA-256 digest; where the colons stood is not checked.
    return fingerprint.size() == 64;
}

// The daemon on this machine. An installed daemon reads its listeners from
// its settings file: over HTTPS when it serves it (its own address is not
// loopback, and it redirects plain HTTP from there), trusting the
// certificate it serves. Otherwise its built-in default: plain HTTP on
// loopback.
void defaultDaemon(Settings &settings) {
    // Set first, so that the early returns below, for no settings file or no listener in it, leave
    // a usable URL.
    settings.url = "http://127.0.0.1:8080";
#ifdef WEBCFG_CLI_SETTINGS_FILE
    std::FILE *in = std::fopen(WEBCFG_CLI_SETTINGS_FILE, "r");
    if (!in) return;
    std::string listen, listenTls, cert;
    char line[512];
    while (std::fgets(line, sizeof line, in)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        // The "=" belongs to each name, so WEBCFG_LISTEN= does not match a WEBCFG_LISTEN_TLS=
        // line. When a name occurs twice, the later line wins.
        const struct { const char *name; std::string *value; } wanted[] = {
            {"WEBCFG_LISTEN=", &listen}, {"WEBCFG_LISTEN_TLS=", &listenTls}, {"WEBCFG_TLS_CERT=", &cert}};
        for (const auto &row : wanted)
            if (std::strncmp(line, row.name, std::strlen(row.name)) == 0) *row.value = line + std::strlen(row.name);
    }
    std::fclose(in);
    // The HTTPS listener is preferred when both are set; an absent one or "off" falls back to the
    // plain one.
    const bool tls = !listenTls.empty() && listenTls != "off";
    std::string hostPort = tls ? listenTls : listen;
    if (hostPort.empty()) return;
    // A listener on every address is reached on loopback.
    if (hostPort.compare(0, 8, "0.0.0.0:") == 0) hostPort.replace(0, 7, "127.0.0.1");
    else if (hostPort.compare(0, 5, "[::]:") == 0) hostPort.replace(0, 4, "[::1]");
    settings.url = (tls ? "https://" : "http://") + hostPort;
    // The daemon's own certificate is filled in only when the user named neither a CA file nor a
    // fingerprint, so a given choice is not overridden.
    if (tls && settings.ca.empty() && settings.fingerprint.empty())
        settings.ca = cert.empty() ? WEBCFG_CLI_STATE_DIR "/tls.crt" : cert;
#endif
}

// Returns the exit status, so that a check can report and leave in one statement.
int usageError(const std::string &message) {
    complain(message);
    std::fputs("usage: webcfg [options] COMMAND [ARGS] (webcfg --help)\n", stderr);
    return kUsage;
}

// Any option that only fleet push takes.
bool rolloutGiven(const Settings &settings) {
    // The numbers are tested as text: --canary 1 equals the default but still counts as given.
    return !settings.to.empty() || !settings.probes.empty() || settings.all || settings.baseDigest ||
           !settings.canary.empty() || !settings.batch.empty() || !settings.maxFailures.empty();
}

// The rollout's options, each number within what a fleet can mean.
int fleetOptions(const Settings &settings, FleetOptions &fleet) {
    fleet.broker = settings.broker;
    fleet.key = settings.key;
    fleet.user = settings.fleetUser;
    fleet.passwordFile = settings.fleetPasswordFile;
    for (const std::string &list : settings.to)
        for (size_t start = 0; start <= list.size();) {
            // The loop runs while start <= size so that an empty id at the end is seen too: "a,b"
            // gives two ids, while "a,", "a,,b" and an empty list are refused.
            size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            if (comma == start) return usageError("--to takes router ids separated by commas");
            fleet.to.push_back(list.substr(start, comma - start));
            start = comma + 1;
        }
    // --confirm is added here and not in rolloutGiven, because try takes it as well and
    // commandLine uses that function to refuse push options on other commands.
    fleet.rolloutGiven = rolloutGiven(settings) || !settings.confirm.empty();
    fleet.probes = settings.probes;
    fleet.all = settings.all;
    fleet.baseDigest = settings.baseDigest;
    // The rows hold references, so writing row.number sets the fleet field itself, and an empty
    // text leaves that field's default in place.
    const struct { const std::string &text; int &number; int least; const char *flag; } numbers[] = {
        {settings.canary, fleet.canary, 0, "--canary"},
        {settings.batch, fleet.batch, 1, "--batch"},
        {settings.maxFailures, fleet.maxFailures, 0, "--max-failures"}};
    for (const auto &row : numbers) {
        if (row.text.empty()) continue;
        // wholeNumber's -1 lies below every least, so one comparison catches both bad text and too
        // small a number: --batch 0 is refused, --canary 0 is accepted.
        if ((row.number = wholeNumber(row.text, 100000)) < row.least)
            return usageError(std::string(row.flag) + " takes a whole number from " + std::to_string(row.least));
    }
    return kDone;
}

}  // namespace

int commandLine(int argc, char **argv) {
    Settings settings;
    Arguments words;
    std::string error;
    if (!parseArguments(argc, argv, settings, words, error)) return usageError(error);
    // Help comes before the test for a command, so that --help works alone; a malformed option is
    // still reported first.
    if (settings.help) {
        printUsage(stdout);
        return kDone;
    }
    if (words.empty()) return usageError("no command");
    // fleet talks to a broker, never to this machine's daemon: the daemon's
    // settings are not read, so the certificate it serves is never taken as
    // the broker's authority (only --ca is).
    if (settings.url.empty() && words[0] != "fleet") defaultDaemon(settings);
    // For fleet the URL can still be empty here, and parseUrl below runs for every command.
    if (settings.url.empty()) settings.url = "http://127.0.0.1:8080";
    Client client;
    if (!parseUrl(settings.url, client.endpoint, error)) return usageError(error);
    if (!settings.fingerprint.empty() && !readFingerprint(settings.fingerprint, client.endpoint.fingerprint))
        return usageError("a fingerprint is 32 hex pairs (as webcfgd --fingerprint prints it)");
    client.endpoint.caFile = settings.ca;
    // Both -1 for bad text and a plain 0 are refused. Without the option the endpoint keeps the
    // timeout it was built with.
    if (!settings.timeout.empty() && (client.endpoint.timeoutSeconds = wholeNumber(settings.timeout, 3600)) <= 0)
        return usageError("--timeout takes 1 to 3600 seconds");
    // 0 is accepted here, unlike for the timeout. The -1 that means "ask on the terminal" can only
    // remain when the option was not given.
    if (!settings.confirm.empty() && (client.confirmSeconds = wholeNumber(settings.confirm, 3600)) < 0)
        return usageError("--confirm takes a number of seconds");
    if (!settings.confirm.empty() && words[0] != "try" && words[0] != "fleet")
        return usageError("--confirm is for try and fleet push");
    if (words[0] == "fleet") {
        // kDone is 0, so any other status is a usage error that has already been printed.
        if (int wrong = fleetOptions(settings, client.fleet)) return wrong;
    } else if (rolloutGiven(settings)) {
        return usageError("--to, --all, --canary, --batch, --max-failures, --probe and --base-digest are for fleet push");
    }
    if (!settings.scope.empty() && words[0] != "token") return usageError("--scope is for token add");
    client.token = settings.token;
    client.json = settings.json;
    client.scope = settings.scope;
    // Copied before the erase, which moves the first argument into words[0].
    const std::string command = words[0];
    words.erase(words.begin());
    const int status = runCommand(client, command, words);
    std::fflush(stdout);
    return status;
}

}  // namespace webcfg
