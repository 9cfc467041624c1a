// webcfgd: loads the firewall module and serves it over HTTP.
#include "config/document.h"
#include "daemon/accounts/password.h"
#include "daemon/accounts/sessions.h"
#include "daemon/api/check_api.h"
#include "daemon/api/history_api.h"
#include "daemon/api/hook_runner.h"
#include "daemon/api/openapi.h"
#include "daemon/config_file.h"
#include "daemon/daemon_main.h"
#include "daemon/heap_tuning.h"
#include "daemon/operations/count_keeper.h"
#include "daemon/operations/versions.h"
#include "daemon/operations/enforcement.h"
#include "daemon/operations/fleet_agent.h"
#include "daemon/operations/safe_mode.h"
#include "daemon/operations/state_dir.h"
#include "daemon/options.h"
#include "daemon/privileged_sysconf.h"
#include "daemon/service_notify.h"
#include "daemon/transport/server.h"
#include "daemon/transport/serving.h"
#include "daemon/transport/web_root.h"
#include "host/ruvo_host.h"
#include "platform/apmib.h"
#include "store/apmib_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace webcfgd;

int gStopPipe[2] = {-1, -1};

// Everything the daemon runs on. Held through a static pointer, so that it
// stays reachable from static storage in every process image, the children
// of deferred reloads included.
struct Daemon {
    HookRunner hooks;
    Sessions sessions;
    LoginPacer pacer;
    WebRoot web;
    Server *server = nullptr;
};
Daemon *gDaemon = nullptr;

void onStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (write(gStopPipe[1], &byte, 1) < 0) {
    }
    errno = saved;
}

// A child forked inside a hook (a deferred reload) sleeps, runs sysconf and
// exits. It must not keep the daemon's sockets, store or pipes open for that
// time (a restarted daemon could not take its port back), nor answer stop
// signals with the daemon's handler.
void afterForkInChild() {
    if (close_range(3, ~0u, 0) != 0) {
        const long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) close(static_cast<int>(fd));
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

int fail(const std::string &message) {
    std::fprintf(stderr, "webcfgd: %s\n", message.c_str());
    return 1;
}

bool makeStoreFolder(const std::string &store, std::string &error) {
    return preparePrivateFolder(parentFolder(store), error);
}

// Root running a command on the state of a daemon that runs as its own
// user (the package's service): the command runs as the owner of the
// store's folder, so that the files it makes there (the password's hash, the
// key and certificate, the store's own, what the apply writes) are ones the
// daemon can open. An import applies what it wrote: it keeps the
// capabilities the service has (nft and tc, the resolver's port, starting
// and stopping the resolvers as their own user), as ambient ones its
// sysconf child inherits.
bool becomeFolderOwner(const std::string &store, std::string &error, bool keepServiceCapabilities = false) {
    struct stat folder {};
    if (geteuid() != 0 || stat(parentFolder(store).c_str(), &folder) != 0 || folder.st_uid == 0) return true;
    const int kept[] = {CAP_NET_ADMIN, CAP_NET_BIND_SERVICE, CAP_SETUID, CAP_SETGID, CAP_KILL};
    bool ok = (!keepServiceCapabilities || prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0) && setgroups(0, nullptr) == 0 &&
              setgid(folder.st_gid) == 0 && setuid(folder.st_uid) == 0;
    if (ok && keepServiceCapabilities) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        for (int cap : kept) {
            const uint32_t bit = 1u << (cap % 32);
            data[cap / 32].effective |= bit;
            data[cap / 32].permitted |= bit;
            data[cap / 32].inheritable |= bit;
        }
        ok = syscall(SYS_capset, &header, data) == 0;
        for (int cap : kept) ok = ok && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0;
    }
    if (ok) return true;
    error = "cannot become the owner of " + parentFolder(store) + ": " + std::strerror(errno);
    return false;
}

int setPassword(const std::string &store) {
    std::string error;
    if (!makeStoreFolder(store, error)) return fail(error);
    std::string password;
    if (!readPassword(password, error)) return fail(error);
    // Typed unseen, a slip would lock the administrator out: a terminal is
    // asked twice. A script's one line on a pipe is taken as it is.
    if (isatty(STDIN_FILENO)) {
        std::string again;
        const bool read = readPassword(again, error, "the same again: ");
        const bool same = read && again == password;
        wipe(again);
        if (!same) {
            wipe(password);
            return fail(read ? "the two passwords differ; nothing stored" : error);
        }
    }
    const std::string file = passwordFileFor(store);
    const bool ok = storePassword(file, password, error);
    wipe(password);
    if (!ok) return fail(error);
    std::fprintf(stderr, "webcfgd: admin password stored in %s\n", file.c_str());
    return 0;
}

// Needs neither a store nor a module: the description is the route table's
// and the model's.
int printOpenApi() {
    cJSON *doc = openApiDocument();
    char *text = cJSON_Print(doc);
    cJSON_Delete(doc);
    if (!text) return fail("cannot print the description");
    std::puts(text);
    std::free(text);
    return 0;
}

int printFingerprint(const std::string &store, const Options &options) {
    std::string error, fingerprint;
    ServeSettings settings;
    if (!makeStoreFolder(store, error)) return fail(error);
    if (!tlsWanted(options)) return fail("HTTPS is off (--listen-tls off)");
    if (!prepareServing(options, parentFolder(store), settings, fingerprint, error)) return fail(error);
    std::printf("%s\n", fingerprint.c_str());
    return 0;
}

// The environment that hooks and their sysconf see.
bool prepareEnvironment(const std::string &store, const Options &options, std::string &error) {
    setenv("APMIB_STORE", store.c_str(), 1);
    if (!options.sysconfDir.empty()) {
        std::string dir;
        struct stat st {};
        if (!absolutePath(options.sysconfDir, dir) || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = "no sysconf folder " + options.sysconfDir;
            return false;
        }
        const char *path = std::getenv("PATH");
        const std::string joined = dir + ":" + (path && *path ? path : "/usr/bin:/bin");
        setenv("PATH", joined.c_str(), 1);
    } else {
        std::fprintf(stderr, "webcfgd: no sysconf folder given; hooks use the sysconf on PATH\n");
    }
    if (!options.lanIp.empty() || !options.lanNetmask.empty()) {
        char ip[32], mask[32];
        getLanIp(ip);
        getLanNetmask(mask);
        if (!ruvo_set_lan(options.lanIp.empty() ? ip : options.lanIp.c_str(),
                          options.lanNetmask.empty() ? mask : options.lanNetmask.c_str())) {
            error = "--lan-ip and --lan-netmask want dotted IPv4 addresses";
            return false;
        }
    }
    return true;
}

bool loadModule(const std::string &file, std::string &error) {
    void *module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        error = std::string("cannot load the module: ") + dlerror();
        return false;
    }
    auto init = reinterpret_cast<int (*)()>(dlsym(module, "module_init"));
    if (!init) {
        error = file + " has no module_init";
        return false;
    }
    init();
    if (ruvo_hook_count() == 0) {
        error = file + " registered no hooks";
        return false;
    }
    return true;
}

bool installStopSignals() {
    if (pipe2(gStopPipe, O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

void waitForStop() {
    char byte;
    while (read(gStopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

// --export and --import, with the daemon stopped. The file named is opened
// or read first, by whoever runs the command (root's own folder, say); the
// state is then worked on as its folder's owner.
int configurationFile(const std::string &store, const Options &options) {
    std::string error;
    const bool exporting = !options.exportFile.empty();
    const std::string &file = exporting ? options.exportFile : options.importFile;
    std::FILE *out = nullptr;
    std::string text;
    if (exporting) {
        out = file == "-" ? stdout : std::fopen(file.c_str(), "we");
        if (!out) return fail("cannot write " + file + ": " + std::strerror(errno));
    } else if (!readFileUpTo(file, text, text.max_size())) {
        return fail("cannot read " + file);
    }
    const bool ready = becomeFolderOwner(store, error, !exporting) && makeStoreFolder(store, error);
    if (!ready || !apmib_open(store.c_str(), 0)) {
        if (out && out != stdout) std::fclose(out);
        return fail(ready ? "cannot open the store " + store + ": " + apmib_last_error() : error);
    }
    int status = 0;
    if (exporting) {
        status = exportConfiguration(out, file);
    } else {
        if (!prepareEnvironment(store, options, error)) return fail(error);
        status = importConfiguration(text, file);
    }
    apmib_close();
    return status;
}

// The factory document imported as one version, "factory settings", and
// applied (the apply status tells how that went); "" when done, else why
// nothing was written. One commit: a crash before it leaves the store as
// it was.
std::string writeFactorySettings(const std::string &file) {
    std::string text, why;
    if (!readFileUpTo(file, text, kMaxConfigBody + 1)) return std::strerror(errno);
    if (text.size() > kMaxConfigBody) return "larger than 1 MiB";
    // cJSON would cut a text at a \u0000 and store something else than the file says.
    if (std::string at = config::nulStringPath(text); !at.empty()) return at + ": holds a NUL character";
    cJSON *document = cJSON_Parse(text.c_str());
    if (!document) return "not JSON";
    std::vector<config::ItemError> errors;
    unsigned version = 0;
    const ChangeOutcome outcome = importDocument(document, version, errors, why, "factory settings");
    cJSON_Delete(document);
    for (const config::ItemError &e : errors) why += (why.empty() ? "" : "; ") + e.pointer + ": " + e.error;
    return outcome == ChangeOutcome::Done ? "" : why;
}

// A store without a version yet starts from the factory settings; once it
// has one, nothing is imported, so a second start changes nothing. A file
// that cannot be imported leaves the store empty (every part off, nothing
// opened) and the daemon serving, so that the pages stay reachable rather
// than the service failing at every restart: the log and the check say why,
// and the next start tries again.
void importFactorySettings(const std::string &file) {
    if (file.empty()) return;
    apmib_request_begin();
    if (apmib_version() == 0) {
        const std::string why = writeFactorySettings(file);
        if (why.empty()) {
            std::fprintf(stderr, "webcfgd: factory settings %s imported as version %u\n", file.c_str(), apmib_version());
        } else {
            std::fprintf(stderr, "webcfgd: the factory settings were not imported, the store stays empty: %s: %s\n",
                         file.c_str(), why.c_str());
            setFactoryProblem(file + ": " + why);
        }
    }
    apmib_request_end();
}

}  // namespace

int webcfgd::daemonMain(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    webcfgd::keepFreedHeap();
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        printUsage(stderr);
        return fail(error);
    }
    if (options.help) {
        printUsage(stdout);
        return 0;
    }
    if (options.openApi) return printOpenApi();
    if (sodium_init() < 0) return fail("cannot initialise libsodium");
    // Every file the daemon makes (store, password, key) is its own alone.
    umask(077);

    std::string store;
    if (!absolutePath(options.store, store)) return fail("bad store path " + options.store);
    if ((options.setPassword || options.fingerprint) && !becomeFolderOwner(store, error)) return fail(error);
    if (options.setPassword) return setPassword(store);
    if (!options.exportFile.empty() || !options.importFile.empty()) return configurationFile(store, options);
    if (options.fingerprint) return printFingerprint(store, options);

    const std::string passwordFile = passwordFileFor(store);
    if (access(passwordFile.c_str(), R_OK) != 0)
        return fail("no admin password yet: set one with  webcfgd --set-password --store " + store);
    if (!makeStoreFolder(store, error)) return fail(error);
    tightenStateFiles(store);
    if (!apmib_open(store.c_str(), 0)) return fail("cannot open the store " + store + ": " + apmib_last_error());
    if (!prepareEnvironment(store, options, error)) return fail(error);
    // Before any thread: what only sysconf needs leaves the HTTP-facing process.
    if (!startPrivilegedSysconf(parentFolder(store), error)) return fail(error);
#ifdef WEBCFG_INSTALLED_SETTINGS
    setInstalledSettingsFile(WEBCFG_INSTALLED_SETTINGS);
#endif
    importFactorySettings(options.factoryFile);

    gDaemon = new Daemon;
    if (!gDaemon->web.open(options.webRoot)) return fail("no web folder " + options.webRoot);
    if (!loadModule(options.module, error)) return fail(error);
    // system() inside hooks needs its children's status, whatever the
    // disposition the daemon was started with.
    signal(SIGCHLD, SIG_DFL);
    if (pthread_atfork(nullptr, nullptr, afterForkInChild) != 0 || !installStopSignals())
        return fail("cannot set up process handling");

    gDaemon->hooks.startReaper();
    // Tokens live beside the store, like the password file. A damaged file
    // costs the scripts their tokens, not the administrator the pages.
    Tokens tokens(tokensFileFor(store));
    if (!tokens.load(error)) std::fprintf(stderr, "webcfgd: api tokens: %s\n", error.c_str());
    // A window left open by the last run is taken up before anything is
    // served; one of a token that is still live stays that token's.
    SafeMode safe(gDaemon->hooks, gDaemon->sessions, &tokens);
    // The fleet's agent notes the rollback of its windows, so it is there
    // before safe mode takes up one a killed daemon left.
    FleetAgent *agent = nullptr;
    if (!options.fleetBroker.empty()) {
        agent = new FleetAgent(gDaemon->hooks, safe, store);
        const FleetOptions fleet{options.fleetBroker,       options.fleetId, options.fleetKey,
                                 options.fleetUser,         options.fleetPasswordFile, options.fleetCa};
        if (!agent->configure(fleet, error)) {
            delete agent;
            gDaemon->hooks.stopReaper();
            return fail(error);
        }
        agent->prepare();
    }
    safe.start();
    setSafeMode(&safe);
    // The counts' ledger as the last run left it, before any read of them.
    startCountKeeping(store, gDaemon->hooks);
    ApiContext api{options, store, gDaemon->sessions, gDaemon->hooks, tokens};
    gDaemon->server =
        new Server(gDaemon->hooks, gDaemon->sessions, gDaemon->pacer, gDaemon->web, passwordFile, api);
    ServeSettings serving;
    std::string fingerprint;
    if (!prepareServing(options, parentFolder(store), serving, fingerprint, error) ||
        !gDaemon->server->start(serving, error)) {
        stopCountKeeping();
        safe.stop();
        delete agent;
        gDaemon->hooks.stopReaper();
        return fail(error);
    }
    const std::string details = "store " + store + ", " + std::to_string(ruvo_hook_count()) + " hooks";
    printServing(options, *gDaemon->server, fingerprint, details.c_str());
    notifyReady();
    if (agent) {
        setFleetAgent(agent);
        agent->start();
    }

    waitForStop();
    notifyStopping();
    std::fprintf(stderr, "webcfgd: stopping\n");
    gDaemon->server->stop();
    if (agent) agent->stop();
    setFleetAgent(nullptr);
    stopCountKeeping();  // after the last call that read counts
    // Safe mode may roll a fleet window back until it stops, and notes it
    // through the agent: the agent goes after it.
    safe.stop();
    delete agent;
    setSafeMode(nullptr);
    gDaemon->hooks.stopReaper();
    delete gDaemon->server;
    delete gDaemon;
    gDaemon = nullptr;
    apmib_close();
    std::fprintf(stderr, "webcfgd: stopped, store closed\n");
    return 0;
}
