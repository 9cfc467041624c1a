#include "sysconf/nft_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <linux/netlink.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

extern char **environ;

namespace sysconfig {
namespace {

// nft reads `meta hour` and `meta time` texts in the zone it runs in; the
// renderer writes them in UTC.
class UtcZone {
public:
    UtcZone() {
        const char *current = std::getenv("TZ");
        // The value is copied because setenv may invalidate the pointer from getenv. hadZone_
        // keeps an empty TZ apart from one that was not set, which the destructor has to unset
        // again.
        if (current) saved_ = current, hadZone_ = true;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~UtcZone() {
        if (hadZone_) ::setenv("TZ", saved_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would restore the zone a second time.
    UtcZone(const UtcZone &) = delete;
    UtcZone &operator=(const UtcZone &) = delete;

private:
    std::string saved_;
    bool hadZone_ = false;
};

bool isNetfilterSocket(int fd) {
    int domain = 0, protocol = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_NETLINK) return false;
    size = sizeof protocol;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_NETFILTER;
}

// What a commit replaced the kernel frees after an RCU grace period, and
// the last close of a netfilter netlink socket in the namespace waits for
// that (10 to 30 ms here, more than all else an element change costs). The
// change is in force already: `sleep 1` is given this process's netfilter
// sockets (and nothing else), so that the last close, and the wait, fall
// to it, which nobody waits for. A second is far more than the kernel
// needs, and a close after it waits no more. Started as posix_spawn does
// (the parent paused until the exec), since a fork would make every later
// write of this process copy a page.
void leaveReleaseToKeeper() {
    static pid_t keepers[16];
    static size_t kept = 0;
    for (size_t i = 0; i < kept;)  // the ones that have ended (a process that commits many times: a test)
        if (::waitpid(keepers[i], nullptr, WNOHANG) != 0) keepers[i] = keepers[--kept];
        else ++i;
    if (kept == sizeof keepers / sizeof keepers[0]) return;
    int copies[8];
    size_t count = 0;
    if (DIR *folder = ::opendir("/proc/self/fd")) {
        const int listing = ::dirfd(folder);
        while (const dirent *entry = ::readdir(folder)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != listing && count < 8 && isNetfilterSocket(fd)) {
                const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
                if (copy >= 0) copies[count++] = copy;
            }
        }
        ::closedir(folder);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    for (size_t i = 0; i < count; ++i) posix_spawn_file_actions_adddup2(&actions, copies[i], static_cast<int>(3 + i));
    posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(3 + count));
    char name[] = "sleep", seconds[] = "1";
    char *argv[] = {name, seconds, nullptr};
    char *envp[] = {nullptr};
    pid_t keeper = 0;
    if (count > 0 && posix_spawn(&keeper, "/bin/sleep", &actions, nullptr, argv, envp) == 0) keepers[kept++] = keeper;
    posix_spawn_file_actions_destroy(&actions);
    for (size_t i = 0; i < count; ++i) ::close(copies[i]);
}

NftResult inProcess(const std::string &command, bool isFile, bool dryRun, bool commits = true) {
    NftResult result;
    nft_ctx *context = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context) {
        result.message = "libnftables: cannot create a context";
        return result;
    }
    nft_ctx_buffer_output(context);
    nft_ctx_buffer_error(context);
    nft_ctx_set_dry_run(context, dryRun);
    int status;
    {
        UtcZone utc;
        status = isFile ? nft_run_cmd_from_filename(context, command.c_str())
                        : nft_run_cmd_from_buffer(context, command.c_str());
    }
    result.ok = status == 0;
    if (const char *errors = nft_ctx_get_error_buffer(context)) result.message = errors;
    if (result.ok && commits && !dryRun) leaveReleaseToKeeper();
    nft_ctx_free(context);
    return result;
}

// Where libnftables prints a listing: kept up to a bound, the rest
// dropped (and said), so that no listing holds more memory than that.
struct BoundedText {
    std::string text;
    bool cut = false;
};

ssize_t keepBounded(void *cookie, const char *data, size_t size) {
    auto *sink = static_cast<BoundedText *>(cookie);
    if (sink->cut || sink->text.size() + size > kMaxListingBytes) sink->cut = true;
    else sink->text.append(data, size);
    return static_cast<ssize_t>(size);
}

NftListing listInProcess() {
    NftListing listing;
    BoundedText sink;
    FILE *output = fopencookie(&sink, "w", cookie_io_functions_t{nullptr, keepBounded, nullptr, nullptr});
    nft_ctx *context = output ? nft_ctx_new(NFT_CTX_DEFAULT) : nullptr;
    if (!context) {
        if (output) std::fclose(output);
        listing.why = "libnftables: cannot create a context";
        return listing;
    }
    nft_ctx_output_set_flags(context, NFT_CTX_OUTPUT_JSON);
    nft_ctx_set_output(context, output);
    nft_ctx_buffer_error(context);
    const int status = nft_run_cmd_from_buffer(context, "list table inet webcfg");
    const char *errors = nft_ctx_get_error_buffer(context);
    const std::string message = errors ? errors : "";
    nft_ctx_free(context);
    std::fclose(output);  // the last of the text reaches the sink here
    if (status != 0) {
        const bool absent = message.find("No such file or directory") != std::string::npos;
        listing.state = absent ? NftListing::State::kAbsent : NftListing::State::kUnreadable;
        listing.why = message.empty() ? "nft could not list the table" : message;
    } else if (sink.cut) {
        listing.why = "the listing is larger than ";
        listing.why += std::to_string(kMaxListingBytes >> 20);
        listing.why += " MiB";
    } else {
        listing.state = NftListing::State::kListed;
        listing.json = std::move(sink.text);
    }
    return listing;
}

std::vector<std::string> utcEnvironment() {
    std::vector<std::string> out;
    // An inherited TZ is left out, so that the list does not end up with two entries for the same
    // name.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "TZ=", 3) != 0) out.emplace_back(*e);
    out.emplace_back("TZ=UTC");
    return out;
}

NftResult spawn(const std::string &program, std::vector<std::string> arguments) {
    NftResult result;
    // Asked first: where posix_spawn forks without waiting for the exec,
    // a missing program shows only as the child's status 127.
    if (::access(program.c_str(), X_OK) != 0) {
        result.message = "cannot run " + program + ": " + std::strerror(errno);
        return result;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.message = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's own descriptors close on exec, leaving the child only these two copies. Its end
    // therefore closes when nft's output does.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    arguments.insert(arguments.begin(), "nft");
    std::vector<char *> argv;
    // These pointers lead into the strings of arguments, which must not change until posix_spawn
    // has returned.
    for (std::string &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = utcEnvironment();
    std::vector<char *> envp;
    for (std::string &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        result.message = "cannot run " + program + ": " + std::strerror(spawned);
        return result;
    }
    char buffer[4096];
    // End of file arrives only because this process closed its write end above. Beyond 65536 bytes
    // the text is dropped but still read, so that nft never blocks on a full pipe; the last piece
    // may carry the message to at most 69631 bytes.
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (result.message.size() < 65536) result.message.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // An interrupted wait is repeated; any other error returns with ok still false.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return result;
    if (WIFEXITED(status)) {
        result.ok = WEXITSTATUS(status) == 0;
        if (!result.ok && WEXITSTATUS(status) == 127 && result.message.empty())
            result.message = "cannot run " + program;
    } else {
        result.message += "nft ended by signal " + std::to_string(WTERMSIG(status));
    }
    return result;
}

}  // namespace

NftResult NftLoader::load(const std::string &file) const {
    if (program_ == kInProcessNft) return inProcess(file, true, false);
    return spawn(program_, {"-f", file});
}

bool NftLoader::runsInProcess() const { return program_ == kInProcessNft; }

NftResult NftLoader::run(const std::string &commands) const {
    if (program_ != kInProcessNft) return NftResult{false, "element commands run only in process"};
    return inProcess(commands, false, false);
}

NftResult NftLoader::check(const std::string &file) const {
    if (program_ == kInProcessNft) return inProcess(file, true, true);
    return spawn(program_, {"-c", "-f", file});
}

bool NftLoader::tableLoaded() const {
    if (program_ == kInProcessNft) return inProcess("list table inet webcfg", false, false, false).ok;
    return spawn(program_, {"list", "table", "inet", "webcfg"}).ok;
}

NftListing NftLoader::listTable() const {
    if (program_ == kInProcessNft) return listInProcess();
    return NftListing{};
}

}  // namespace sysconfig
