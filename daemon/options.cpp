/*
 * Fills an Options from the environment and the command line, both driven by one table that pairs
 * a flag with the member it sets. parseOptions() first goes through the table for environment
 * variables, then through argv, looking each argument up with findOption(), so the later source
 * overwrites the earlier. printUsage() prints the same rows. Values are stored as plain text;
 * their form is not checked here.
 */
#include "daemon/options.h"

#include <cstdlib>
#include <cstring>

namespace webcfgd {
namespace {

// Each row sets exactly one of text and toggle. parseOptions() relies on it: a row without toggle
// has its text member written with no further check, so a row with neither would go through a null
// member pointer.
struct OptionRow {
    const char *flag;
    const char *env;                // nullptr: command line only
    std::string Options::*text;     // option with a value
    bool Options::*toggle;          // option without one
    const char *help;
};

// An option that does its one job and exits, serving nothing, ends its help
// with ", exit": scripts/run.sh reads that to run such an option once and
// make no admin password for it.
constexpr OptionRow kOptions[] = {
    {"--listen", "WEBCFG_LISTEN", &Options::listen, nullptr,
     "HOST:PORT to serve on (default 127.0.0.1:8080)"},
    {"--listen-tls", "WEBCFG_LISTEN_TLS", &Options::listenTls, nullptr,
     "HOST:PORT to serve HTTPS on, or off (default 127.0.0.1:8443)"},
    {"--tls-key", "WEBCFG_TLS_KEY", &Options::tlsKey, nullptr,
     "PEM key for HTTPS (with --tls-cert; default: made in the store's folder)"},
    {"--tls-cert", "WEBCFG_TLS_CERT", &Options::tlsCert, nullptr, "PEM certificate (chain) for HTTPS"},
    {"--server-name", "WEBCFG_SERVER_NAMES", &Options::serverNames, nullptr,
     "names the router answers to, comma-separated (beside its host name and localhost)"},
    {"--store", "APMIB_STORE", &Options::store, nullptr,
     "configuration store file (default " WEBCFG_DEFAULT_STORE ")"},
    {"--module", "WEBCFG_MODULE", &Options::module, nullptr, "hook module to load"},
    {"--lan-ip", "WEBCFG_LAN_IP", &Options::lanIp, nullptr, "LAN address the hooks see"},
    {"--lan-netmask", "WEBCFG_LAN_NETMASK", &Options::lanNetmask, nullptr,
     "LAN netmask the hooks see"},
    {"--web-root", "WEBCFG_WEB_ROOT", &Options::webRoot, nullptr,
     "folder of the management pages"},
    {"--sysconf-dir", "WEBCFG_SYSCONF_DIR", &Options::sysconfDir, nullptr,
     "folder put first on the hooks' PATH, holding sysconf"},
    {"--export", nullptr, &Options::exportFile, nullptr,
     "write the configuration as a JSON document to FILE (- for standard output), exit"},
    {"--import", nullptr, &Options::importFile, nullptr,
     "check the JSON document FILE, write it as one version, apply it, exit"},
    {"--factory", "WEBCFG_FACTORY", &Options::factoryFile, nullptr,
     "at the first start of a new store, import the JSON document FILE as the factory settings"},
    {"--fleet-broker", "WEBCFG_FLEET_BROKER", &Options::fleetBroker, nullptr,
     "the fleet's MQTT broker, mqtt://HOST:PORT or mqtts://HOST:PORT (default: no fleet agent)"},
    {"--fleet-id", "WEBCFG_FLEET_ID", &Options::fleetId, nullptr,
     "this router's id in the fleet, 1 to 64 of A-Z a-z 0-9 . _ - (default the host name)"},
    {"--fleet-key", "WEBCFG_FLEET_KEY", &Options::fleetKey, nullptr,
     "file of the fleet's public key, which every push must be signed with (needed with a broker)"},
    {"--fleet-user", "WEBCFG_FLEET_USER", &Options::fleetUser, nullptr, "user name at the broker"},
    {"--fleet-password-file", "WEBCFG_FLEET_PASSWORD_FILE", &Options::fleetPasswordFile, nullptr,
     "file whose first line is the password at the broker"},
    {"--fleet-ca", "WEBCFG_FLEET_CA", &Options::fleetCa, nullptr,
     "PEM file of the CA the broker's certificate is checked against (mqtts)"},
    {"--set-password", nullptr, nullptr, &Options::setPassword,
     "read the admin password from standard input, store its hash, exit"},
    {"--fingerprint", nullptr, nullptr, &Options::fingerprint,
     "print the SHA-256 fingerprint of the HTTPS certificate (made when missing), exit"},
    {"--openapi", nullptr, nullptr, &Options::openApi, "print the API's OpenAPI description, exit"},
    {"--help", nullptr, nullptr, &Options::help, "show this text, exit"},
};

// Finds the row for one argument. For --store=FILE, inlineValue points into arg just behind the
// '='; for --store it is null and the caller takes the next argument. An unknown flag gives null,
// and so does a toggle with a value, such as --help=1.
const OptionRow *findOption(const char *arg, const char **inlineValue) {
    *inlineValue = nullptr;
    for (const OptionRow &row : kOptions) {
        const size_t n = std::strlen(row.flag);
        // A matching prefix is not enough, as one flag can begin another: --listen-tls matches the
        // 8 characters of --listen, but the next one is '-', neither the end nor '=', so the
        // search goes on to its own row.
        if (std::strncmp(arg, row.flag, n) != 0) continue;
        if (arg[n] == '\0') return &row;
        if (arg[n] == '=' && row.text) {
            *inlineValue = arg + n + 1;
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// options must come in holding its defaults, as only what is given gets written. On false,
// settings read before the bad argument stay in it. A flag given twice keeps its last value.
bool parseOptions(int argc, char **argv, Options &options, std::string &error) {
    for (const OptionRow &row : kOptions) {
        const char *value = row.env ? std::getenv(row.env) : nullptr;
        // An empty variable counts as unset and leaves the default, while an empty value on the
        // command line, as in --web-root=, is stored.
        if (value && *value && row.text) options.*row.text = value;
    }
    for (int i = 1; i < argc; ++i) {
        const char *value = nullptr;
        const OptionRow *row = findOption(argv[i], &value);
        if (!row) {
            error = std::string("unknown option ") + argv[i];
            return false;
        }
        if (row->toggle) {
            options.*row->toggle = true;
            continue;
        }
        if (!value) {
            if (i + 1 >= argc) {
                error = std::string(row->flag) + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        options.*row->text = value;
    }
    return true;
}

bool tlsWanted(const Options &options) {
    // The empty case comes from --listen-tls= on the command line; parseOptions() skips an empty
    // WEBCFG_LISTEN_TLS.
    return !options.listenTls.empty() && options.listenTls != "off";
}

void printUsage(std::FILE *out) {
    std::fputs("usage: webcfgd [options]\n", out);
    // The 22-character column fits the longest flag, --fleet-password-file with 21. A row with a
    // variable ends in its name, such as [$APMIB_STORE].
    for (const OptionRow &row : kOptions)
        std::fprintf(out, "  %-22s %s%s%s%s\n", row.flag, row.help, row.env ? " [$" : "",
                     row.env ? row.env : "", row.env ? "]" : "");
}

}  // namespace webcfgd
