// A power cut loses no acknowledged change.
//
// A kill -9 keeps every write the kernel took; a power cut keeps only what
// was synced, and of the writes in flight any subset of their 512-byte
// sectors. This models it the way SQLite's own crash tests do: a VFS shim
// beneath the store keeps, for the database and its WAL, the image as last
// synced beside the writes made since. A child process drives the store
// through changes (each acknowledged to the parent once its commit
// returned), and at a chosen write the shim writes what a cut would leave
// (the synced image with a random subset of the unsynced sectors, in any
// order) into a folder of its own and the child dies on the spot. The
// parent opens that folder with the store and asks:
// - every acknowledged change is there, and at most the one in flight more;
// - the content is exactly the one of its version (nothing half-present);
// - integrity_check says ok, and the history is readable and rebuilds
//   every kept version exactly.
//
// Deleting a file counts as durable at once, and the -shm file is not
// kept (SQLite rebuilds its WAL index on the first open after a crash).
#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "rules/mac_filter.h"
#include "store/apmib_store.h"
#include "store/versions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kSector = 512;

// ---- the shim ------------------------------------------------------------

struct PendingWrite {
    sqlite3_int64 offset;
    std::vector<unsigned char> bytes;
    bool truncate = false;  // a truncation to offset instead
};

struct TrackedFile {
    std::vector<unsigned char> synced;
    std::vector<PendingWrite> pending;
};

struct Shim {
    sqlite3_vfs *real = nullptr;
    std::map<std::string, TrackedFile> files;  // by full path
    long writes = 0;
    long cutAt = -1;  // the write before which the power goes; -1 never
    std::string cutFolder;
    unsigned seed = 0;
} gShim;

struct ShimFile {
    sqlite3_file base;
    std::string *path;  // null for files not tracked
    sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
};

void applyTo(std::vector<unsigned char> &image, const PendingWrite &w, std::mt19937 *keepSome) {
    if (w.truncate) {
        if (!keepSome || (*keepSome)() % 2) image.resize(static_cast<size_t>(w.offset));
        return;
    }
    for (size_t at = 0; at < w.bytes.size(); at += kSector) {
        if (keepSome && (*keepSome)() % 2) continue;
        const size_t n = std::min(kSector, w.bytes.size() - at);
        const size_t to = static_cast<size_t>(w.offset) + at;
        if (image.size() < to + n) image.resize(to + n);
        std::memcpy(image.data() + to, w.bytes.data() + at, n);
    }
}

std::string baseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// What the disks hold when the power goes now; the process ends here.
[[noreturn]] void cutPower() {
    std::mt19937 keepSome(gShim.seed);
    for (auto &[path, file] : gShim.files) {
        std::vector<unsigned char> image = file.synced;
        for (const PendingWrite &w : file.pending) applyTo(image, w, &keepSome);
        if (FILE *out = std::fopen((gShim.cutFolder + "/" + baseName(path)).c_str(), "wb")) {
            std::fwrite(image.data(), 1, image.size(), out);
            std::fclose(out);
        }
    }
    _exit(0);
}

int shimClose(sqlite3_file *f) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    const int rc = s->real()->pMethods ? s->real()->pMethods->xClose(s->real()) : SQLITE_OK;
    delete s->path;
    return rc;
}
int shimRead(sqlite3_file *f, void *out, int n, sqlite3_int64 at) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    return s->real()->pMethods->xRead(s->real(), out, n, at);
}
int shimWrite(sqlite3_file *f, const void *data, int n, sqlite3_int64 at) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    if (s->path) {
        if (++gShim.writes == gShim.cutAt) cutPower();
        const auto *bytes = static_cast<const unsigned char *>(data);
        gShim.files[*s->path].pending.push_back({at, {bytes, bytes + n}, false});
    }
    return s->real()->pMethods->xWrite(s->real(), data, n, at);
}
int shimTruncate(sqlite3_file *f, sqlite3_int64 size) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    if (s->path) gShim.files[*s->path].pending.push_back({size, {}, true});
    return s->real()->pMethods->xTruncate(s->real(), size);
}
int shimSync(sqlite3_file *f, int flags) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    const int rc = s->real()->pMethods->xSync(s->real(), flags);
    if (rc == SQLITE_OK && s->path) {
        TrackedFile &file = gShim.files[*s->path];
        for (const PendingWrite &w : file.pending) applyTo(file.synced, w, nullptr);
        file.pending.clear();
    }
    return rc;
}
int shimFileSize(sqlite3_file *f, sqlite3_int64 *size) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    return s->real()->pMethods->xFileSize(s->real(), size);
}
int shimLock(sqlite3_file *f, int level) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    return s->real()->pMethods->xLock(s->real(), level);
}
int shimUnlock(sqlite3_file *f, int level) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    return s->real()->pMethods->xUnlock(s->real(), level);
}
int shimCheckReservedLock(sqlite3_file *f, int *out) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    return s->real()->pMethods->xCheckReservedLock(s->real(), out);
}
int shimFileControl(sqlite3_file *f, int op, void *arg) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    return s->real()->pMethods->xFileControl(s->real(), op, arg);
}
int shimSectorSize(sqlite3_file *f) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    return s->real()->pMethods->xSectorSize(s->real());
}
int shimDeviceCharacteristics(sqlite3_file *f) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    // Claiming no atomic or sequential writes keeps SQLite from relying on
    // what a cut does not give.
    return s->real()->pMethods->xDeviceCharacteristics(s->real()) &
           ~(SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_SEQUENTIAL |
             SQLITE_IOCAP_POWERSAFE_OVERWRITE);
}
int shimShmMap(sqlite3_file *f, int region, int size, int extend, void volatile **out) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    return s->real()->pMethods->xShmMap(s->real(), region, size, extend, out);
}
int shimShmLock(sqlite3_file *f, int offset, int n, int flags) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    return s->real()->pMethods->xShmLock(s->real(), offset, n, flags);
}
void shimShmBarrier(sqlite3_file *f) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    s->real()->pMethods->xShmBarrier(s->real());
}
int shimShmUnmap(sqlite3_file *f, int deleteFlag) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    return s->real()->pMethods->xShmUnmap(s->real(), deleteFlag);
}

// Version 2 of the methods: WAL needs the shared-memory calls; no memory
// mapping of the database (version 3), so every write passes the shim.
const sqlite3_io_methods kShimMethods = {
    2,           shimClose,       shimRead,     shimWrite,     shimTruncate,
    shimSync,    shimFileSize,    shimLock,     shimUnlock,    shimCheckReservedLock,
    shimFileControl, shimSectorSize, shimDeviceCharacteristics, shimShmMap, shimShmLock,
    shimShmBarrier, shimShmUnmap, nullptr,     nullptr,
};

std::vector<unsigned char> fileBytes(const char *path) {
    std::vector<unsigned char> out;
    if (FILE *in = std::fopen(path, "rb")) {
        unsigned char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) out.insert(out.end(), buffer, buffer + n);
        std::fclose(in);
    }
    return out;
}

int shimOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *outFlags) {
    ShimFile *s = reinterpret_cast<ShimFile *>(f);
    s->path = nullptr;
    const int rc = gShim.real->xOpen(gShim.real, name, s->real(), flags, outFlags);
    s->base.pMethods = s->real()->pMethods ? &kShimMethods : nullptr;
    if (rc == SQLITE_OK && name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL))) {
        s->path = new std::string(name);
        // What a file holds when first seen was there before: durable.
        if (!gShim.files.count(*s->path)) gShim.files[*s->path].synced = fileBytes(name);
    }
    return rc;
}

int shimDelete(sqlite3_vfs *, const char *name, int syncDir) {
    gShim.files.erase(name);
    return gShim.real->xDelete(gShim.real, name, syncDir);
}

sqlite3_vfs gShimVfs;

void installShim() {
    gShim.real = sqlite3_vfs_find(nullptr);
    gShimVfs = *gShim.real;
    gShimVfs.zName = "power-cut";
    gShimVfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + gShim.real->szOsFile;
    gShimVfs.xOpen = shimOpen;
    gShimVfs.xDelete = shimDelete;
    gShimVfs.pNext = nullptr;
    sqlite3_vfs_register(&gShimVfs, 1);
}

// ---- the changes -----------------------------------------------------------

MacFilterEntry macEntry(unsigned n) {
    MacFilterEntry e;
    std::memset(&e, 0, sizeof e);
    e.macAddr[0] = 0x02;
    e.macAddr[4] = static_cast<uint8_t>(n >> 8);
    e.macAddr[5] = static_cast<uint8_t>(n);
    std::snprintf(e.comment, sizeof e.comment, "1device %u", n);
    return e;
}

// Change n (from 1): a setting, and a table that grows, now and then by a
// block of entries (a commit of several pages), now and then losing its
// oldest entry. Each change makes one version.
bool makeChange(unsigned n) {
    int type = static_cast<int>(n);
    apmib_set(store::kFirewallType, &type);
    const unsigned added = n % 7 == 0 ? 40 : 1;
    for (unsigned i = 0; i < added; ++i) {
        MacFilterEntry e = macEntry(n * 64 + i);
        apmib_set(store::kMacFilter.add(), &e);
    }
    if (n % 5 == 0) {
        MacFilterEntry oldest;
        std::memset(&oldest, 0, sizeof oldest);
        reinterpret_cast<unsigned char *>(&oldest)[0] = 1;
        if (apmib_get(store::kMacFilter.entry(), &oldest) == 1) apmib_set(store::kMacFilter.remove(), &oldest);
    }
    return apmib_update_web(store::kCommitWeb) == 1;
}

constexpr unsigned kChanges = 24;

std::string makeFolder(const char *what) {
    const char *base = std::getenv("WEBCFG_POWER_CUT_DIR");
    std::string pattern = std::string(base ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) +
                          "/webcfg-" + what + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return "";
    return pattern;
}

// The content after each change, from a run without a cut; and how many
// writes that run made (where a cut can fall).
struct Reference {
    std::vector<apmib::StoreImage> after;  // after[v]: content at version v
    long writes = 0;
};

// Runs the changes in a child; a cut at cutAt (or none). Returns the
// number of changes acknowledged before the child ended.
unsigned runChild(const std::string &folder, long cutAt, unsigned seed, const std::string &cutFolder) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        gShim.writes = 0;
        gShim.cutAt = cutAt;
        gShim.seed = seed;
        gShim.cutFolder = cutFolder;
        installShim();
        if (apmib_open((folder + "/config.db").c_str(), 0) != 1) _exit(2);
        for (unsigned n = 1; n <= kChanges; ++n) {
            if (!makeChange(n)) _exit(3);
            const char ack = 'a';
            if (write(pipeFds[1], &ack, 1) != 1) _exit(4);
        }
        const long writes = gShim.writes;
        if (write(pipeFds[1], &writes, sizeof writes) != sizeof writes) _exit(4);
        _exit(0);
    }
    close(pipeFds[1]);
    unsigned acks = 0;
    char c;
    while (acks < kChanges && read(pipeFds[0], &c, 1) == 1) ++acks;
    long writes = 0;
    if (acks == kChanges && read(pipeFds[0], &writes, sizeof writes) == sizeof writes && cutAt < 0) gShim.writes = writes;
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? acks : 0;
}

std::string integrity(const std::string &db) {
    sqlite3 *handle = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            answer = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return answer;
}

// The reference run, in this process without a shim, recording every
// version's content; its write count comes from a shimmed child run.
bool reference(Reference &out) {
    const std::string folder = makeFolder("power-cut-reference");
    if (folder.empty() || apmib_open((folder + "/config.db").c_str(), 0) != 1) return false;
    apmib::StoreImage image;
    unsigned version = 0;
    std::string why;
    apmib::snapshot(image, version, why);
    out.after.push_back(image);
    for (unsigned n = 1; n <= kChanges; ++n) {
        if (!makeChange(n) || !apmib::snapshot(image, version, why) || version != n) return false;
        out.after.push_back(image);
    }
    apmib_close();
    const std::string counted = makeFolder("power-cut-count");
    gShim.writes = 0;
    const bool ran = runChild(counted, -1, 0, "") == kChanges;
    out.writes = gShim.writes;
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(counted);
    return ran && out.writes > 0;
}

TEST(PowerCut, NoAcknowledgedChangeIsLostAndNothingIsHalfThere) {
    Reference ref;
    ASSERT_TRUE(reference(ref)) << "the run without a cut failed";
    const unsigned cuts = std::getenv("WEBCFG_POWER_CUTS") ? static_cast<unsigned>(std::atoi(std::getenv("WEBCFG_POWER_CUTS"))) : 300;
    std::mt19937 random(20270102);
    unsigned acknowledged = 0, inFlightKept = 0, lost = 0;
    for (unsigned trial = 0; trial < cuts; ++trial) {
        const long cutAt = 1 + static_cast<long>(random() % static_cast<unsigned long>(ref.writes));
        const unsigned seed = random();
        const std::string folder = makeFolder("power-cut-run"), cut = makeFolder("power-cut-after");
        ASSERT_FALSE(folder.empty() || cut.empty());
        const unsigned acks = runChild(folder, cutAt, seed, cut);
        acknowledged += acks;
        SCOPED_TRACE("cut at write " + std::to_string(cutAt) + " of " + std::to_string(ref.writes) + ", seed " +
                     std::to_string(seed) + ", " + std::to_string(acks) + " acknowledged");

        const std::string db = cut + "/config.db";
        if (access(db.c_str(), F_OK) == 0) {
            EXPECT_EQ(integrity(db), "ok");
        }
        ASSERT_EQ(apmib_open(db.c_str(), 0), 1) << apmib_last_error();
        apmib::StoreImage image;
        unsigned version = 0;
        std::string why;
        ASSERT_TRUE(apmib::snapshot(image, version, why)) << why;
        if (version < acks) ++lost;
        EXPECT_GE(version, acks) << "an acknowledged change is gone";
        EXPECT_LE(version, acks + 1) << "a change never made is there";
        if (version == acks + 1) ++inFlightKept;
        if (version < ref.after.size()) {
            EXPECT_TRUE(image == ref.after[version]) << "version " << version << " half there";
        }
        // The history: every kept version rebuilds exactly.
        for (const apmib::VersionInfo &kept : apmib::versions()) {
            apmib::StoreImage then;
            ASSERT_TRUE(apmib::imageAt(kept.number, then, why)) << "version " << kept.number << ": " << why;
            if (kept.number < ref.after.size()) {
                EXPECT_TRUE(then == ref.after[kept.number]) << "version " << kept.number;
            }
        }
        apmib_close();
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(cut);
        if (HasFatalFailure()) return;
    }
    std::printf("power cuts: %u, acknowledged changes before them: %u, lost: %u, the change in flight kept: %u\n",
                cuts, acknowledged, lost, inFlightKept);
    EXPECT_EQ(lost, 0u);
}

}  // namespace
