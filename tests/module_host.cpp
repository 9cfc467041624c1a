#include "tests/module_host.h"

#include <dlfcn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testhost {
namespace {

// Shared by all suites in the process and kept loaded; null until the first suite has loaded it.
void *gModule = nullptr;

struct AnswerNote {
    const ModuleHost *host;
    Call *call;
};

}  // namespace

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives a null pointer when the text is not valid JSON.
Json parseJson(const std::string &text) { return Json(cJSON_Parse(text.c_str())); }

void *moduleSymbol(const char *name) { return gModule ? dlsym(gModule, name) : nullptr; }

void ModuleHost::SetUpTestSuite() {
    if (gModule) return;
    // Resolves every function at load, so a missing one fails here and not in the middle of a
    // test. Symbols stay local, hence the lookups through the handle.
    gModule = dlopen(FIREWALL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(gModule, nullptr) << dlerror();
    auto init = reinterpret_cast<int (*)()>(dlsym(gModule, "module_init"));
    ASSERT_NE(init, nullptr);
    ASSERT_EQ(init(), 0);
}

void ModuleHost::SetUp() {
    ASSERT_NE(gModule, nullptr);
    char pattern[] = "/tmp/webcfg-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(apmib_open((dir_ + "/config.db").c_str(), 0), 1) << apmib_last_error();
    setenv("SYSCONF_LOG", (dir_ + "/sysconf.log").c_str(), 1);
    // Static, so the prefix is added to the original PATH once and does not pile up with each
    // test.
    static const std::string path = std::string(FAKE_SYSCONF_DIR) + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
}

void ModuleHost::TearDown() {
    apmib_request_end();
    apmib_close();
    // Deferred reloads leave children behind; reap what has ended.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

Call ModuleHost::call(const char *hook, const Fields &fields) {
    Call out;
    HookHandler handler = ruvo_hook_find(hook);
    EXPECT_NE(handler, nullptr) << hook << " is not registered";
    if (!handler) return out;
    RuvoRequest *request = ruvo_request_new();
    for (const auto &[name, value] : fields) ruvo_request_set(request, name.c_str(), value.c_str());
    RuvoReply *reply = ruvo_reply_new();
    AnswerNote note{this, &out};
    // Must be registered before the handler runs. The note lives on this stack frame, which
    // outlasts the reply.
    ruvo_reply_observe(
        reply,
        [](const RuvoReply *, void *context) {
            auto *n = static_cast<AnswerNote *>(context);
            n->call->reloadsAtAnswer = n->host->reloads();
            n->call->commitsAtAnswer = apmib_commit_count();
            n->call->answeredAt = now();
        },
        &note);
    out.commitsBefore = apmib_commit_count();
    apmib_request_begin();
    out.result = handler(nullptr, request, reply);
    out.reloadsAfterReturn = reloads();
    apmib_request_end();
    out.commitsAfter = apmib_commit_count();
    out.kind = ruvo_reply_kind(reply);
    out.answers = ruvo_reply_count(reply);
    out.text = ruvo_reply_text(reply);
    out.first = ruvo_reply_first(reply);
    out.second = ruvo_reply_second(reply);
    ruvo_reply_free(reply);
    ruvo_request_free(request);
    return out;
}

std::vector<double> ModuleHost::reloadTimes() const {
    std::vector<double> times;
    std::ifstream log(dir_ + "/sysconf.log");
    std::string command, at;
    std::string line;
    while (std::getline(log, line)) {
        // Splits at the last space, so a command of several words stays whole. Without a log file
        // the loop ends at once and the count is 0.
        const auto space = line.rfind(' ');
        EXPECT_EQ(line.substr(0, space), "firewall") << "sysconf called with: " << line;
        times.push_back(std::atof(line.c_str() + space + 1));
    }
    return times;
}

bool ModuleHost::waitForReloads(int n, double timeoutSeconds) const {
    const double until = now() + timeoutSeconds;
    while (reloads() < n) {
        if (now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int ModuleHost::getInt(int id) {
    int value = 0;
    apmib_get(id, &value);
    return value;
}

void ModuleHost::setInt(int id, int value) {
    EXPECT_NE(apmib_set(id, &value), 0);
    EXPECT_NE(apmib_update_web(4), 0);
}

void ModuleHost::setText(int id, const char *text) {
    EXPECT_NE(apmib_set(id, const_cast<char *>(text)), 0);
    EXPECT_NE(apmib_update_web(4), 0);
}

// The size must cover the stored text and its NUL; the result ends at the first NUL.
std::string ModuleHost::getText(int id, size_t size) {
    std::string buf(size, '\0');
    apmib_get(id, buf.data());
    return std::string(buf.c_str());
}

}  // namespace testhost
