// Files that sysconf keeps beside the store.
#pragma once

#include <cstddef>
#include <pthread.h>

#include <string>

namespace sysconfig {

// Writes the whole text to path through a temporary file and a rename, so a
// reader sees either the old file or the new one.
bool writeFileAtomically(const std::string &path, const std::string &text, std::string &why);

// The same, unless the file already holds exactly this text: an equal file
// needs no write, no sync and no rename (most files are equal after a
// one-rule change).
bool writeFileIfChanged(const std::string &path, const std::string &text, std::string &why);

// A file written as writeFileIfChanged does, on a thread of its own: its
// syncs wait for the disk while the caller goes on (rendering, loading).
// finish() waits for it and says whether it was written; the object's end
// waits too.
class WriteAside {
public:
    // aside false: written here and now, in the caller's thread.
    WriteAside(std::string path, std::string text, bool aside = true);
    ~WriteAside();
    WriteAside(const WriteAside &) = delete;
    WriteAside &operator=(const WriteAside &) = delete;
    bool finish(std::string &why);

private:
    std::string path_, text_, why_;
    bool written_ = false;
    bool running_ = false;
    pthread_t thread_{};
};

// A reader sees the old file or the new one, but nothing is synced: for
// what a power cut makes void anyway (the record of what is in force names
// the boot it was made in).
bool writeFileUnsynced(const std::string &path, const std::string &text, std::string &why);

// The file's whole text; "" when it cannot be read.
std::string readWholeFile(const std::string &path);

// The file's whole text when it holds at most limit bytes; else false with
// why (the system's word for a file that cannot be opened).
bool readBoundedFile(const std::string &path, size_t limit, std::string &text, std::string &why);

// Appends one line, stamped with the UTC time, to the log.
void appendLog(const std::string &path, const std::string &line);

// An exclusive lock on a file, held until the object goes. Deferred reloads
// can start sysconf while another run is still writing or loading; a run
// that hangs must not stall every later one, so the wait is bounded.
class RunLock {
public:
    RunLock(const std::string &path, int timeoutMilliseconds);
    ~RunLock();
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;
    bool held() const { return held_; }
    const std::string &failure() const { return why_; }  // why it is not held

private:
    std::string why_;
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace sysconfig
