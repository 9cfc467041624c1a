// A small host for driving firewall.so outside the test suite: loads the
// module as the daemon does, opens a store file, and calls hooks by name.
// The benchmarks and the fuzz targets share it; it needs no test framework.
#pragma once

#include "host/ruvo_host.h"

#include <string>
#include <utility>
#include <vector>

namespace benchhost {

using Fields = std::vector<std::pair<std::string, std::string>>;

// dlopens the module and runs module_init once; false with a message when
// it cannot.
bool loadModule(const char *path, std::string &error);
void *moduleSymbol(const char *name);

// A temporary folder with the store file in it, removed on destruction.
class StoreDir {
public:
    // base: where the folder goes (TMPDIR, else /tmp, when empty).
    explicit StoreDir(const std::string &base = "");
    ~StoreDir();
    StoreDir(const StoreDir &) = delete;
    StoreDir &operator=(const StoreDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }
    // Opens (creating) the store file "config.db" in the folder.
    bool openStore();

private:
    std::string path_;
};

// Puts a folder first on PATH, so "sysconf" resolves to the stand-in there.
void prependPath(const std::string &folder);

// What one call answered.
struct Reply {
    int result = 0;
    int kind = RUVO_REPLY_NONE;
    int answers = 0;
    std::string text;
    std::string first;
};

// One request, ready to be run many times: its fields and reply object are
// made once, so a timed loop measures the hook and the store only.
class PreparedCall {
public:
    PreparedCall(const char *hook, const Fields &fields);
    ~PreparedCall();
    PreparedCall(const PreparedCall &) = delete;
    PreparedCall &operator=(const PreparedCall &) = delete;

    bool found() const { return handler_ != nullptr; }
    // One request as the daemon frames it: store request begin, hook, end.
    int run();
    const char *text() const { return ruvo_reply_text(reply_); }
    int answers() const { return ruvo_reply_count(reply_); }
    int kind() const { return ruvo_reply_kind(reply_); }
    const char *first() const { return ruvo_reply_first(reply_); }

private:
    HookHandler handler_;
    RuvoRequest *request_;
    RuvoReply *reply_;
};

Reply call(const char *hook, const Fields &fields = {});

}  // namespace benchhost
