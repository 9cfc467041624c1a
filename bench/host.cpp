/*
 * Loads the module, keeps a temporary store folder and frames hook calls between the store's
 * request begin and end. Callers load the module, open the store and then call hooks. call() makes
 * a PreparedCall for a single run and copies the answer out, while a timed loop keeps one and runs
 * it repeatedly.
 */
#include "bench/host.h"

#include "store/apmib_store.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace benchhost {
namespace {

void *gModule = nullptr;

}  // namespace

bool loadModule(const char *path, std::string &error) {
    if (gModule) return true;
    // RTLD_NOW makes unresolved symbols fail here, where dlerror can report them, not during a
    // later call.
    gModule = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!gModule) {
        error = dlerror();
        return false;
    }
    auto init = reinterpret_cast<int (*)()>(dlsym(gModule, "module_init"));
    if (!init) {
        error = "module_init not exported";
        return false;
    }
    init();
    return true;
}

void *moduleSymbol(const char *name) { return gModule ? dlsym(gModule, name) : nullptr; }

StoreDir::StoreDir(const std::string &base) {
    std::string root = base;
    if (root.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        root = tmp && *tmp ? tmp : "/tmp";
    }
    std::filesystem::create_directories(root);
    std::string pattern = root + "/webcfg-bench-XXXXXX";
    // mkdtemp writes the final name into pattern; on failure path_ stays empty, which openStore
    // and the destructor test.
    if (mkdtemp(pattern.data())) path_ = pattern;
}

StoreDir::~StoreDir() {
    // The store closes before its files go. The error_code overload below keeps a failed removal
    // from throwing out of the destructor.
    apmib_close();
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool StoreDir::openStore() { return !path_.empty() && apmib_open(file("config.db").c_str(), 0) == 1; }

void prependPath(const std::string &folder) {
    const char *old = std::getenv("PATH");
    const std::string path = folder + ":" + (old ? old : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
}

PreparedCall::PreparedCall(const char *hook, const Fields &fields)
    : handler_(ruvo_hook_find(hook)), request_(ruvo_request_new()), reply_(ruvo_reply_new()) {
    for (const auto &[name, value] : fields) ruvo_request_set(request_, name.c_str(), value.c_str());
}

PreparedCall::~PreparedCall() {
    ruvo_reply_free(reply_);
    ruvo_request_free(request_);
}

// handler_ is called unchecked, so test found() first for a name that may not be registered.
int PreparedCall::run() {
    apmib_request_begin();
    const int result = handler_(nullptr, request_, reply_);
    apmib_request_end();
    return result;
}

Reply call(const char *hook, const Fields &fields) {
    Reply out;
    PreparedCall prepared(hook, fields);
    if (!prepared.found()) {
        out.result = -1;
        return out;
    }
    out.result = prepared.run();
    out.kind = prepared.kind();
    out.answers = prepared.answers();
    // Copied into a string because prepared frees its reply when this function returns.
    out.text = prepared.text();
    out.first = prepared.first();
    return out;
}

}  // namespace benchhost
