// Configuration store on SQLite.
//
// Values live in `value(id, data)`, table entries in `entry(tbl, seq, data)`
// ordered by seq, so an entry keeps its place when modified and later
// entries move up by one when an earlier one is deleted. Writes go into one
// open transaction that apmib_update_web(4) commits durably; the host ends
// every request with apmib_request_end, which rolls back the rest.
//
// Reads are served from an image of the store held in memory, so that a
// hook listing a full table does not pay a database round trip per entry.
// The image follows our own writes and is dropped on rollback and whenever
// another process has committed (PRAGMA data_version). That query takes a
// read lock, two system calls, so a request first looks at the WAL-index
// header in the -shm file, which every commit rewrites: while it reads as it
// did at the last query, nobody has committed since.

#include "platform/apmib.h"
#include "store/apmib_store.h"
#include "store/notes.h"
#include "store/catalogue.h"
#include "store/version_log.h"
#include "store/versions.h"

#include <sqlite3.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <mutex>
#include <string>
#include <vector>

namespace apmib {
namespace {

// The WAL-index header as SQLite's readers take it: two 48-byte copies at
// the start of the shared wal-index, the second written first, equal when no
// writer is in the middle of them (the file format's own rule). It is read
// through the connection's own mapping of the -shm file (the VFS's xShmMap),
// never through a descriptor of ours: closing one would drop the process's
// POSIX locks on the file, SQLite's included.
class WalHeaderWatch {
public:
    static constexpr size_t kCopy = 48;
    static constexpr int kRegionSize = 32768;  // SQLite's wal-index page

    void map(sqlite3 *db) {
        unmap();
        sqlite3_file *file = nullptr;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
            !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
            return;
        void volatile *region = nullptr;
        if (file->pMethods->xShmMap(file, 0, kRegionSize, 0, &region) == SQLITE_OK && region) {
            header_ = static_cast<const volatile uint8_t *>(region);
            peekable_.store(reinterpret_cast<const volatile uint32_t *>(region));
        }
    }

    // The mapping belongs to the connection and goes with it: no peek may
    // still be reading it when the connection closes.
    void unmap() {
        peekable_.store(nullptr);
        while (peekers_.load() != 0) sched_yield();
        header_ = nullptr;
        seenValid_ = false;
    }

    // A key of the header last taken in (moved, absorbOwnCommit): its change
    // counter and its first checksum word, which every header write changes.
    // 0 when none was taken in whole.
    uint64_t seenKey() const {
        if (!seenValid_) return 0;
        uint32_t change = 0, checksum = 0;
        std::memcpy(&change, seen_ + kChangeOffset, sizeof change);
        std::memcpy(&checksum, seen_ + kChecksumOffset, sizeof checksum);
        return keyOf(change, checksum);
    }

    // The same key of the header as it reads now, without the store's lock
    // (the other members belong to the lock's holder). A header being
    // written may give a mix of old and new words: that matches no key taken
    // in whole, so it reads as moved, never as unmoved.
    uint64_t peekKey() const {
        peekers_.fetch_add(1);
        const volatile uint32_t *words = peekable_.load();
        const uint64_t key = words ? keyOf(words[kChangeOffset / 4], words[kChecksumOffset / 4]) : 0;
        peekers_.fetch_sub(1);
        return key;
    }

    // Reads the header and remembers it; true unless it is the one read
    // last time, whole. Call before the query it spares, so a commit between
    // the two shows at the next look.
    bool moved() {
        uint8_t now[kCopy];
        const bool whole = readWhole(now);
        const bool same = whole && seenValid_ && std::memcmp(now, seen_, kCopy) == 0;
        std::memcpy(seen_, now, kCopy);
        seenValid_ = whole;
        return !same;
    }

    // After this connection's own commit: takes the header in as seen when
    // it shows exactly one transaction more than the one last seen (the
    // change counter, iChange, moves once a commit), so the next request
    // spares the data_version query our own commit would otherwise cost.
    // Our commit does not move data_version, and while we held the write
    // lock nobody else could commit; one that came after ours shows as a
    // second step and is left for the next look.
    // True when it was taken in.
    bool absorbOwnCommit() {
        uint8_t now[kCopy];
        if (!seenValid_ || !readWhole(now)) return false;
        uint32_t change = 0, seenChange = 0;
        std::memcpy(&change, now + kChangeOffset, sizeof change);
        std::memcpy(&seenChange, seen_ + kChangeOffset, sizeof seenChange);
        if (change != seenChange + 1) return false;
        std::memcpy(seen_, now, kCopy);
        return true;
    }

private:
    static constexpr size_t kChangeOffset = 8;     // iChange, native byte order
    static constexpr size_t kChecksumOffset = 40;  // aCksum[0], over the header before it

    // A key of 0 stands for none: such a header is only ever looked at under the lock.
    static uint64_t keyOf(uint32_t change, uint32_t checksum) { return static_cast<uint64_t>(change) << 32 | checksum; }
    static constexpr size_t kWords = kCopy / sizeof(uint32_t);

    // The first copy, when both copies agree and the header is initialised.
    // Read a word at a time (the header's fields are 32-bit and the region
    // is page-aligned): reads outside a request look at it for every call.
    bool readWhole(uint8_t (&out)[kCopy]) const {
        if (!header_) return false;
        const auto *words = reinterpret_cast<const volatile uint32_t *>(header_);
        uint32_t first[kWords], second[kWords];
        for (size_t i = 0; i < kWords; ++i) first[i] = words[i];
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        for (size_t i = 0; i < kWords; ++i) second[i] = words[kWords + i];
        std::memcpy(out, first, kCopy);
        return std::memcmp(first, second, kCopy) == 0 && out[12] != 0;  // isInit
    }

    const volatile uint8_t *header_ = nullptr;
    uint8_t seen_[kCopy] = {};
    bool seenValid_ = false;
    // The same mapping for peekKey, with the peeks under way.
    std::atomic<const volatile uint32_t *> peekable_{nullptr};
    mutable std::atomic<int> peekers_{0};
};

// The committed-state token as last known under the store's lock, with the
// key of the WAL-index header it was current at, so a thread that finds the
// lock held (by a request, often for a whole hook) can still tell whether
// anything was committed since. One writer at a time (the lock's holder);
// readers take no lock: a sequence count around the words makes a read that
// overlaps a write come out as none. The words are 32-bit, which every
// target reads and writes atomically without a library of its own.
class PublishedState {
public:
    void publish(uint64_t key, uint64_t token) {
        const uint32_t at = sequence_.load(std::memory_order_relaxed);
        sequence_.store(at + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (int half = 0; half < 2; ++half) {
            key_[half].store(static_cast<uint32_t>(key >> (32 * half)), std::memory_order_relaxed);
            token_[half].store(static_cast<uint32_t>(token >> (32 * half)), std::memory_order_relaxed);
        }
        sequence_.store(at + 2, std::memory_order_release);
    }
    void withdraw() { publish(0, 0); }

    // The token published for this header key; 0 when there is none for it.
    uint64_t tokenFor(uint64_t key) const {
        if (key == 0) return 0;
        const uint32_t before = sequence_.load(std::memory_order_acquire);
        uint64_t publishedKey = 0, token = 0;
        for (int half = 0; half < 2; ++half) {
            publishedKey |= static_cast<uint64_t>(key_[half].load(std::memory_order_relaxed)) << (32 * half);
            token |= static_cast<uint64_t>(token_[half].load(std::memory_order_relaxed)) << (32 * half);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        const bool whole = before % 2 == 0 && sequence_.load(std::memory_order_relaxed) == before;
        return whole && publishedKey == key ? token : 0;
    }

private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> key_[2] = {0, 0};    // low half, high half
    std::atomic<uint32_t> token_[2] = {0, 0};
};

// A record copied in 16-byte steps, inline: the library call a memcpy of a
// length known only at run time makes cost more than the copy itself, and
// list hooks copy a record per entry. The last step ends at the record's
// end, over bytes already copied, rather than a byte at a time (an IP/port
// rule's 111 bytes left 15).
inline void copyRecord(uint8_t *to, const uint8_t *from, size_t size) {
    if (size < 16) {
        for (; size; --size) *to++ = *from++;
        return;
    }
    const size_t last = size - 16;
    for (size_t at = 0; at < last; at += 16) std::memcpy(to + at, from + at, 16);
    std::memcpy(to + last, from + last, 16);
}

class Store {
public:
    bool open(const char *path, bool readOnly);
    // Read-only, each request one read transaction; never opens itself.
    bool openAside(const char *path) {
        if (!open(path, true)) return false;
        aside_ = true;
        return true;
    }
    void close();
    // Any read, the long way.
    [[gnu::noinline]] int getLooked(int id, void *buf);
    // Entry reads of the table read last, in a request, take the short way.
    int get(int id, void *buf) {
        const EntryCursor &cursor = lastRead_.cursor;
        if (id != lastRead_.id || !cursor.slot || !cursor.slot->loaded || !(inRequest_ || inTransaction_) || !buf)
            return getLooked(id, buf);
        const std::vector<Entry> &entries = cursor.slot->entries;
        const unsigned index = *static_cast<const uint8_t *>(buf);
        if (index - 1u >= entries.size()) return 0;  // index 0 wraps round
        // Lists read entry after entry: the next record is on its way.
        if (index < entries.size()) __builtin_prefetch(entries[index].data.data());
        copyRecord(static_cast<uint8_t *>(buf), entries[index - 1].data.data(), cursor.size);
        return 1;
    }
    int set(int id, const void *buf);
    int commit();
    void requestBegin();
    void requestEnd();
    unsigned commits() const { return commits_; }
    uint64_t committedState();
    // What committedState() would answer, without the lock: 0 unless the
    // header still reads as it did when the token was last known.
    uint64_t peekCommittedState() const { return published_.tokenFor(walHeader_.peekKey()); }
    const char *error() const { return error_.c_str(); }
    VersionLog &log() { return log_; }
    bool ready() { return ensureOpen(); }
    bool snapshot(StoreImage &image, unsigned &version, std::string &why);
    bool walkBack(unsigned downTo, StoreImage &state, const std::function<void(unsigned, const std::vector<Delta> &)> &each,
                  std::string &why);
    bool stageVersion(unsigned n, std::string &why);
    bool readNote(const char *name, std::string &text);
    bool writeNote(const char *name, const std::string &text, std::string &why);

private:
    bool ensureOpen();
    bool exec(const char *sql);
    bool run(sqlite3_stmt *stmt);
    bool runEntry(sqlite3_stmt *stmt, int tbl, int64_t seq, const uint8_t *data, size_t size);
    bool flushHeldDelete();
    void endTransaction();
    bool prepare(sqlite3_stmt *&stmt, const char *sql);
    void refreshIfStale();
    void syncVersion();
    void dropImage();
    void clearImage();
    bool beginWrite();
    std::vector<Entry> *table(const CatalogueRow &row);
    const Bytes *value(const CatalogueRow &row);
    int tableOp(const CatalogueRow &row, IdUse op, const uint8_t *record);
    bool writeValue(int id, const Bytes &data);
    bool writeTable(const CatalogueRow &row, const std::vector<Bytes> &entries);
    Bytes valueNow(const CatalogueRow &row);
    std::vector<Bytes> tableNow(const CatalogueRow &row);
    void keepBefore(const CatalogueRow &row);

    sqlite3 *db_ = nullptr;
    bool readOnly_ = false;
    // Opened by apmib_read_aside: every request reads one committed state,
    // in a read transaction (readHeld_) from its begin to its end, however
    // many commits the other connection makes meanwhile.
    bool aside_ = false;
    bool readHeld_ = false;
    void beginRead();
    // The committed version, as the version query answers it; a version not
    // seen before drops the image. False when the query has no row.
    bool takeVersion();
    bool inTransaction_ = false;
    bool inRequest_ = false;
    int64_t dataVersion_ = -1;
    // Moves on with every commit this process sees, its own or another's:
    // what committedState() answers.
    uint64_t generation_ = 1;
    unsigned commits_ = 0;
    std::string error_;

    sqlite3_stmt *getValue_ = nullptr;
    sqlite3_stmt *putValue_ = nullptr;
    sqlite3_stmt *listEntries_ = nullptr;
    sqlite3_stmt *addEntry_ = nullptr;
    sqlite3_stmt *delEntry_ = nullptr;
    sqlite3_stmt *modEntry_ = nullptr;
    sqlite3_stmt *versionQuery_ = nullptr;
    sqlite3_stmt *clearTable_ = nullptr;
    // The write transaction's own statements, prepared once: every commit
    // would otherwise parse them again.
    sqlite3_stmt *begin_ = nullptr;
    sqlite3_stmt *commit_ = nullptr;
    sqlite3_stmt *rollback_ = nullptr;
    WalHeaderWatch walHeader_;
    PublishedState published_;
    VersionLog log_;
    struct ImageSlot;
    // For an entry read ID: the image slot of its table and the record
    // length. The slot stays where it is; it holds the table while loaded.
    struct EntryCursor {
        const ImageSlot *slot = nullptr;
        size_t size = 0;
    };
    struct LastRead {
        int id = 0;  // no ID is 0
        IdRef ref{nullptr, IdUse::Value};
        size_t position = 0;  // of ref.row in the catalogue and the image
        EntryCursor cursor;
    };
    LastRead lastRead_;

    // A delete held back until the next write or the commit, so that an
    // entry deleted and added again at the same place is one UPDATE.
    struct HeldDelete {
        int tbl = 0;
        int64_t seq = 0;
        bool held = false;
    };
    HeldDelete heldDelete_;
    // A held write failed after its call had answered: the transaction
    // cannot commit.
    bool writeFailed_ = false;

    // Image of what this process can see, one slot per catalogue row (by
    // its position): a slot not loaded is read from the database at its
    // first use. A missing value is loaded as empty.
    struct ImageSlot {
        bool loaded = false;
        Bytes value;
        std::vector<Entry> entries;
    };
    std::vector<ImageSlot> image_ = std::vector<ImageSlot>(kRowCount);
};

// The store is one connection and one image, used by one thread at a time.
// A request holds the lock from apmib_request_begin to apmib_request_end, so
// that a hook's reads see one state, uninterrupted, and each of its calls
// takes the lock again only as its holder (no atomic operation); other
// threads wait for the request's end, except apmib_committed_state, which
// peeks at what was last published (PublishedState).
std::recursive_mutex gLock;
// This thread's request holds its store's lock: one level of it more, which
// apmib_request_end gives back. The library is linked by the programs that
// use it, so its thread-local data is in the static block (the cheapest
// model to reach, every call looks at it).
thread_local bool tHoldsRequest __attribute__((tls_model("initial-exec"))) = false;
Store gStore;
// The second connection of apmib_read_aside, with its own lock and image:
// its threads never wait for a request of the first (a hook's reload runs
// inside one).
std::recursive_mutex gAsideLock;
Store gAside;
thread_local bool tAside __attribute__((tls_model("initial-exec"))) = false;

inline Store &store() { return tAside ? gAside : gStore; }
inline std::recursive_mutex &storeLock() { return tAside ? gAsideLock : gLock; }

// The lock for one call: taken unless this thread's request holds it.
class CallLock {
public:
    CallLock() : taken_(!tHoldsRequest) {
        if (taken_) storeLock().lock();
    }
    ~CallLock() {
        if (taken_) storeLock().unlock();
    }
    CallLock(const CallLock &) = delete;
    CallLock &operator=(const CallLock &) = delete;

private:
    const bool taken_;
};

// A child of fork() has only the thread that forked: a lock held by any
// thread of the parent, the request's included, would never be given back.
void afterForkInChild() {
    new (&gLock) std::recursive_mutex();
    new (&gAsideLock) std::recursive_mutex();
    tHoldsRequest = false;
    tAside = false;
}
const int gAtFork = pthread_atfork(nullptr, nullptr, afterForkInChild);

bool Store::exec(const char *sql) {
    char *msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        error_ = msg ? msg : "sqlite error";
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// Steps a statement that returns no rows, once, and resets it.
bool Store::run(sqlite3_stmt *stmt) {
    const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
    if (!ok) error_ = sqlite3_errmsg(db_);
    sqlite3_reset(stmt);
    return ok;
}

bool Store::prepare(sqlite3_stmt *&stmt, const char *sql) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool Store::open(const char *path, bool readOnly) {
    close();
    readOnly_ = readOnly;
    const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(path, &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error_ = db_ ? sqlite3_errmsg(db_) : "cannot open store";
        close();
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    bool ok = true;
    if (!readOnly) {
        // WAL lets the firewall tool read committed values while a request
        // writes; synchronous=FULL makes every commit reach the disk. The
        // library's build zeroes deleted content even where that costs
        // pages of its own (a page the history's pruning frees is written
        // again, all zeros): FAST zeroes it in the pages a commit writes
        // anyway and leaves a freed page as it was until it is used again.
        ok = exec("PRAGMA secure_delete=FAST") && exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL") &&
             exec("CREATE TABLE IF NOT EXISTS value(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
                  "CREATE TABLE IF NOT EXISTS entry(tbl INTEGER NOT NULL, seq INTEGER NOT NULL,"
                  " data BLOB NOT NULL, PRIMARY KEY(tbl, seq)) WITHOUT ROWID;"
                  "CREATE TABLE IF NOT EXISTS note(name TEXT PRIMARY KEY, data TEXT NOT NULL);");
    }
    ok = ok && prepare(getValue_, "SELECT data FROM value WHERE id=?1") &&
         prepare(listEntries_, "SELECT seq, data FROM entry WHERE tbl=?1 ORDER BY seq") &&
         prepare(versionQuery_, "PRAGMA data_version");
    if (ok && !readOnly)
        ok = prepare(putValue_, "INSERT OR REPLACE INTO value(id, data) VALUES(?1, ?2)") &&
             prepare(addEntry_, "INSERT INTO entry(tbl, seq, data) VALUES(?1, ?2, ?3)") &&
             prepare(delEntry_, "DELETE FROM entry WHERE tbl=?1 AND seq=?2") &&
             prepare(modEntry_, "UPDATE entry SET data=?3 WHERE tbl=?1 AND seq=?2") &&
             prepare(clearTable_, "DELETE FROM entry WHERE tbl=?1") && prepare(begin_, "BEGIN IMMEDIATE") &&
             prepare(commit_, "COMMIT") && prepare(rollback_, "ROLLBACK");
    ok = ok && log_.open(db_, readOnly, error_);
    if (!ok) {
        std::string why = error_;
        close();
        error_ = why;
        return false;
    }
    dropImage();
    // The statements above have read the schema, so the -shm file exists.
    walHeader_.map(db_);
    return true;
}

void Store::close() {
    published_.withdraw();
    readHeld_ = false;  // closing rolls the read back
    for (sqlite3_stmt **s : {&getValue_, &putValue_, &listEntries_, &addEntry_, &delEntry_, &modEntry_,
                             &versionQuery_, &clearTable_, &begin_, &commit_, &rollback_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    walHeader_.unmap();
    log_.close();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    endTransaction();
    dropImage();
}

bool Store::ensureOpen() {
    if (db_) return true;
    if (aside_) return false;  // its path is the other connection's
    const char *path = std::getenv("APMIB_STORE");
    return open(path && *path ? path : "var/config.db", false);
}

void Store::dropImage() {
    clearImage();
    dataVersion_ = -1;
}

void Store::clearImage() {
    for (ImageSlot &slot : image_) {
        slot.loaded = false;
        slot.value.clear();
        slot.entries.clear();
    }
}

void Store::refreshIfStale() {
    // Inside a write transaction the image is ours and current.
    if (!inTransaction_) syncVersion();
}

void Store::syncVersion() {
    if (!walHeader_.moved() && dataVersion_ >= 0) {
        published_.publish(walHeader_.seenKey(), generation_);
        return;
    }
    const bool known = takeVersion();
    // The header was read before the query: a commit between the two shows
    // as a header that no longer matches, which only sends a peek here.
    if (known) published_.publish(walHeader_.seenKey(), generation_);
    else published_.withdraw();
}

uint64_t Store::committedState() {
    if (!ensureOpen()) return 0;
    // While our write transaction is open nobody else can commit, and what
    // it holds is not committed.
    if (!inTransaction_) syncVersion();
    return generation_;
}

void Store::requestBegin() {
    inRequest_ = false;
    if (!ensureOpen()) return;
    if (aside_) beginRead();
    else refreshIfStale();
    inRequest_ = true;
}

void Store::beginRead() {
    if (!readHeld_) readHeld_ = exec("BEGIN");
    // The query starts the read transaction: what it answers is the state
    // every load of the request reads.
    takeVersion();
}

bool Store::takeVersion() {
    sqlite3_reset(versionQuery_);
    const bool known = sqlite3_step(versionQuery_) == SQLITE_ROW;
    if (known) {
        const int64_t version = sqlite3_column_int64(versionQuery_, 0);
        if (version != dataVersion_) {
            clearImage();
            log_.forgetEnds();
            dataVersion_ = version;
            ++generation_;
        }
    }
    sqlite3_reset(versionQuery_);
    return known;
}

void Store::requestEnd() {
    inRequest_ = false;
    if (readHeld_) {
        exec("COMMIT");
        readHeld_ = false;
    }
    if (db_ && inTransaction_) {
        run(rollback_);
        log_.forgetEnds();
        endTransaction();
        // Only our own writes go: nobody else could commit while we held the
        // write lock, so the committed state and its version stand.
        clearImage();
    }
}

// After COMMIT or ROLLBACK: nothing of the transaction is held any more.
void Store::endTransaction() {
    inTransaction_ = false;
    heldDelete_.held = false;
    writeFailed_ = false;
    log_.discard();
}

bool Store::beginWrite() {
    if (readOnly_) return false;
    if (inTransaction_) return true;
    // Take the write lock before reading anything we will change, so the
    // image cannot be overtaken by another writer mid-request.
    if (!run(begin_)) return false;
    inTransaction_ = true;
    inRequest_ = false;
    syncVersion();
    return true;
}

const Bytes *Store::value(const CatalogueRow &row) {
    ImageSlot &slot = image_[positionOf(row)];
    if (slot.loaded) return &slot.value;
    slot.value.clear();
    sqlite3_reset(getValue_);
    sqlite3_bind_int(getValue_, 1, row.id);
    if (sqlite3_step(getValue_) == SQLITE_ROW) {
        const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(getValue_, 0));
        slot.value.assign(p, p + sqlite3_column_bytes(getValue_, 0));
    }
    sqlite3_reset(getValue_);
    slot.loaded = true;
    return &slot.value;
}

std::vector<Entry> *Store::table(const CatalogueRow &row) {
    ImageSlot &slot = image_[positionOf(row)];
    if (slot.loaded) return &slot.entries;
    slot.entries.clear();
    sqlite3_reset(listEntries_);
    sqlite3_bind_int(listEntries_, 1, row.id);
    while (sqlite3_step(listEntries_) == SQLITE_ROW) {
        Entry &e = slot.entries.emplace_back();
        e.seq = sqlite3_column_int64(listEntries_, 0);
        const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(listEntries_, 1));
        const size_t stored = static_cast<size_t>(sqlite3_column_bytes(listEntries_, 1));
        // Every entry is held at the record length, zero-padded or cut, so a
        // read is one copy of exactly that many bytes.
        e.data.assign(static_cast<size_t>(row.size), 0);
        if (stored) std::memcpy(e.data.data(), p, std::min(stored, e.data.size()));
    }
    sqlite3_reset(listEntries_);
    slot.loaded = true;
    return &slot.entries;
}

int Store::getLooked(int id, void *buf) {
    if (!buf || !ensureOpen()) return 0;
    if (!inRequest_) refreshIfStale();
    // A hook reads a table's entries one after another under one ID: the
    // look-up of the last ID read is kept.
    if (id != lastRead_.id) {
        const IdRef found = lookup(id);
        lastRead_ = {id, found, found.row ? positionOf(*found.row) : 0, {}};
        if (found.row && found.use == IdUse::Entry)
            lastRead_.cursor = {&image_[lastRead_.position], static_cast<size_t>(found.row->size)};
    }
    const IdRef ref = lastRead_.ref;
    if (!ref.row) return 0;
    const CatalogueRow &row = *ref.row;
    if (ref.use == IdUse::Entry) {
        const unsigned index = *static_cast<const uint8_t *>(buf);
        const ImageSlot &slot = image_[lastRead_.position];
        const std::vector<Entry> &entries = slot.loaded ? slot.entries : *table(row);
        if (index == 0 || index > entries.size()) return 0;
        std::memcpy(buf, entries[index - 1].data.data(), static_cast<size_t>(row.size));
        return 1;
    }
    if (ref.use != IdUse::Value) return 0;  // add, delete and modify are writes
    if (row.kind == APMIB_TABLE) {
        const int32_t count = static_cast<int32_t>(table(row)->size());
        std::memcpy(buf, &count, sizeof count);
        return 1;
    }
    const Bytes *data = value(row);
    if (row.kind == APMIB_TEXT) {
        // Always a terminated text within the caller's buffer size.
        const size_t n = std::min(data->size(), static_cast<size_t>(row.size - 1));
        if (n) std::memcpy(buf, data->data(), n);
        static_cast<char *>(buf)[n] = '\0';
        return 1;
    }
    uint8_t scalar[4] = {0, 0, 0, 0};
    if (!data->empty()) std::memcpy(scalar, data->data(), std::min<size_t>(data->size(), 4));
    std::memcpy(buf, scalar, 4);
    return 1;
}

bool Store::writeValue(int id, const Bytes &data) {
    sqlite3_reset(putValue_);
    sqlite3_bind_int(putValue_, 1, id);
    // A null pointer would bind SQL NULL: an empty text is a zero-length blob.
    static const uint8_t kEmpty = 0;
    sqlite3_bind_blob(putValue_, 2, data.empty() ? &kEmpty : data.data(), static_cast<int>(data.size()),
                      SQLITE_STATIC);
    const bool ok = sqlite3_step(putValue_) == SQLITE_DONE;
    sqlite3_reset(putValue_);
    if (!ok) error_ = sqlite3_errmsg(db_);
    return ok;
}

// Binds (tbl, seq[, data]) and runs one of the entry statements. The
// record is bound without a copy: it outlives the step.
bool Store::runEntry(sqlite3_stmt *stmt, int tbl, int64_t seq, const uint8_t *data, size_t size) {
    sqlite3_reset(stmt);
    sqlite3_bind_int(stmt, 1, tbl);
    sqlite3_bind_int64(stmt, 2, seq);
    if (data) sqlite3_bind_blob(stmt, 3, data, static_cast<int>(size), SQLITE_STATIC);
    return run(stmt);
}

// Writes the delete held back, if any, before any other write.
bool Store::flushHeldDelete() {
    if (!heldDelete_.held) return true;
    heldDelete_.held = false;
    if (runEntry(delEntry_, heldDelete_.tbl, heldDelete_.seq, nullptr, 0)) return true;
    writeFailed_ = true;  // the image has lost an entry the database still holds
    return false;
}

int Store::tableOp(const CatalogueRow &row, IdUse op, const uint8_t *record) {
    const int tbl = row.id;
    const size_t len = static_cast<size_t>(row.size);
    std::vector<Entry> *entries = table(row);
    // What the change touches, kept before it is made.
    auto keep = [&](size_t from, size_t to) { log_.keepEntries(tbl, len, *entries, from, to); };
    // Every record is at least kRecordHead bytes long (the catalogue checks
    // it): most entries differ in their first 8, compared in place before
    // the whole record.
    static_assert(kRecordHead == sizeof(uint64_t));
    uint64_t head = 0;
    std::memcpy(&head, record, sizeof head);
    auto firstEqual = [&](const uint8_t *rec) {
        for (size_t i = 0; i < entries->size(); ++i) {
            const uint8_t *data = (*entries)[i].data.data();
            uint64_t entryHead = 0;
            std::memcpy(&entryHead, data, sizeof entryHead);
            if (entryHead == head && std::memcmp(data, rec, len) == 0) return static_cast<long>(i);
        }
        return -1L;
    };
    switch (op) {
    case IdUse::Add: {
        const int64_t seq = entries->empty() ? 1 : entries->back().seq + 1;
        // An add right after the delete of the entry at the same place (the
        // last one: an entry deleted and added again) is one UPDATE.
        const bool replaces = heldDelete_.held && heldDelete_.tbl == tbl && heldDelete_.seq == seq;
        if (replaces) heldDelete_.held = false;
        else if (!flushHeldDelete()) return 0;
        if (!runEntry(replaces ? modEntry_ : addEntry_, tbl, seq, record, len)) {
            if (replaces) writeFailed_ = true;
            return 0;
        }
        keep(entries->size(), entries->size());
        entries->push_back({seq, Bytes(record, record + len)});
        return 1;
    }
    case IdUse::Remove: {
        const long at = firstEqual(record);
        if (at < 0 || !flushHeldDelete()) return 0;
        keep(static_cast<size_t>(at), static_cast<size_t>(at) + 1);
        // Held back until the next write or the commit.
        heldDelete_ = {tbl, (*entries)[static_cast<size_t>(at)].seq, true};
        entries->erase(entries->begin() + at);
        return 1;
    }
    case IdUse::Modify: {
        const long at = firstEqual(record);
        if (at < 0 || !flushHeldDelete()) return 0;
        Entry &e = (*entries)[static_cast<size_t>(at)];
        if (!runEntry(modEntry_, tbl, e.seq, record + len, len)) return 0;
        keep(static_cast<size_t>(at), static_cast<size_t>(at) + 1);
        e.data.assign(record + len, record + 2 * len);
        return 1;
    }
    case IdUse::Value:
    case IdUse::Entry:
        break;
    }
    return 0;
}

int Store::set(int id, const void *buf) {
    if (!buf || !ensureOpen()) return 0;
    const IdRef ref = lookup(id);
    if (!ref.row) return 0;
    const CatalogueRow *row = ref.row;
    const bool scalar = ref.use == IdUse::Value && row->kind != APMIB_TABLE;
    const bool change = ref.use == IdUse::Add || ref.use == IdUse::Remove || ref.use == IdUse::Modify;
    if (!scalar && !change) return 0;  // a count, or an entry read ID
    if (!beginWrite()) return 0;
    if (change) return tableOp(*row, ref.use, static_cast<const uint8_t *>(buf));
    keepBefore(*row);
    Bytes data;
    if (row->kind == APMIB_TEXT) {
        const char *text = static_cast<const char *>(buf);
        data.assign(text, text + strnlen(text, static_cast<size_t>(row->size - 1)));
    } else {
        const auto *p = static_cast<const uint8_t *>(buf);
        data.assign(p, p + 4);
    }
    if (!writeValue(id, data)) return 0;
    ImageSlot &slot = image_[positionOf(*row)];
    slot.value = std::move(data);
    slot.loaded = true;
    return 1;
}

int Store::commit() {
    if (!ensureOpen()) return 0;
    if (inTransaction_) {
        bool versioned = false;
        const bool written = flushHeldDelete() && !writeFailed_;
        if (!written && error_.empty()) error_ = "a write of this transaction failed";
        const bool recorded =
            written && log_.record([this](int id) { return valueNow(*findRow(id)); },
                                   [this](int id) -> const std::vector<Entry> & { return *table(*findRow(id)); },
                                   &versioned, error_);
        if (!recorded || !run(commit_)) {
            run(rollback_);
            log_.forgetEnds();
            endTransaction();
            dropImage();
            return 0;
        }
        endTransaction();
        // Our own commit does not move data_version; the image stays valid.
        ++generation_;
        // A header that moved by more than our commit (the log restarted
        // after a checkpoint, or another process committed after us) is
        // looked at now, so other threads' peeks keep finding a token.
        if (walHeader_.absorbOwnCommit()) published_.publish(walHeader_.seenKey(), generation_);
        else syncVersion();
    }
    ++commits_;
    return 1;
}

// What a read of the item gives, the form versions compare and keep: a
// value never stored reads as zeros or an empty text.
Bytes Store::valueNow(const CatalogueRow &row) {
    Bytes data = *value(row);
    if (row.kind != APMIB_TEXT) data.resize(4, 0);
    return data;
}

std::vector<Bytes> Store::tableNow(const CatalogueRow &row) {
    const std::vector<Entry> &entries = *table(row);
    std::vector<Bytes> out;
    out.reserve(entries.size());
    for (const Entry &e : entries) out.push_back(e.data);
    return out;
}

void Store::keepBefore(const CatalogueRow &row) {
    if (row.kind == APMIB_TABLE) {
        const std::vector<Entry> &entries = *table(row);
        log_.keepEntries(row.id, static_cast<size_t>(row.size), entries, 0, entries.size());
    } else if (!log_.keepsValue(row.id)) {
        log_.keepValue(row.id, valueNow(row));
    }
}

bool Store::writeTable(const CatalogueRow &row, const std::vector<Bytes> &entries) {
    if (!flushHeldDelete()) return false;
    sqlite3_reset(clearTable_);
    sqlite3_bind_int(clearTable_, 1, row.id);
    if (!run(clearTable_)) return false;
    std::vector<Entry> image;
    for (const Bytes &data : entries) {
        Entry e{static_cast<int64_t>(image.size() + 1), data};
        e.data.resize(static_cast<size_t>(row.size), 0);
        if (!runEntry(addEntry_, row.id, e.seq, e.data.data(), e.data.size())) return false;
        image.push_back(std::move(e));
    }
    ImageSlot &slot = image_[positionOf(row)];
    slot.entries = std::move(image);
    slot.loaded = true;
    return true;
}

bool Store::snapshot(StoreImage &image, unsigned &version, std::string &why) {
    image = {};
    version = 0;
    if (!ensureOpen()) {
        why = error_;
        return false;
    }
    if (inTransaction_) {
        why = "uncommitted changes are open";
        return false;
    }
    // One read transaction: the values, the entries and the version agree
    // (a request read aside holds one already).
    const bool ownRead = !readHeld_;
    if (ownRead && !exec("BEGIN")) {
        why = error_;
        return false;
    }
    sqlite3_stmt *values = nullptr, *entries = nullptr;
    bool ok = sqlite3_prepare_v2(db_, "SELECT id, data FROM value ORDER BY id", -1, &values, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db_, "SELECT tbl, data FROM entry ORDER BY tbl, seq", -1, &entries, nullptr) ==
                  SQLITE_OK;
    while (ok && sqlite3_step(values) == SQLITE_ROW) {
        const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(values, 1));
        image.values[sqlite3_column_int(values, 0)].assign(p, p + sqlite3_column_bytes(values, 1));
    }
    while (ok && sqlite3_step(entries) == SQLITE_ROW) {
        const int tbl = sqlite3_column_int(entries, 0);
        const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(entries, 1));
        Bytes data(p, p + sqlite3_column_bytes(entries, 1));
        if (const CatalogueRow *row = findRow(tbl)) data.resize(static_cast<size_t>(row->size), 0);
        image.tables[tbl].push_back(std::move(data));
    }
    if (!ok) why = sqlite3_errmsg(db_);
    sqlite3_finalize(values);
    sqlite3_finalize(entries);
    if (ok) version = log_.newest();
    if (ownRead) exec("COMMIT");
    return ok;
}

// Steps state (the content after the newest version) back to version downTo,
// one version at a time, calling each with a version's deltas before they
// are undone.
bool Store::walkBack(unsigned downTo, StoreImage &state,
                     const std::function<void(unsigned, const std::vector<Delta> &)> &each, std::string &why) {
    const unsigned newest = log_.newest();
    VersionInfo info;
    if (downTo > newest || (downTo < newest && !log_.info(downTo, info))) {
        why = "version " + std::to_string(downTo) + " is not kept";
        return false;
    }
    std::vector<Delta> deltas;
    for (unsigned n = newest; n > downTo; --n) {
        if (!log_.deltas(n, deltas)) {
            why = "the deltas of version " + std::to_string(n) + " cannot be read";
            return false;
        }
        if (each) each(n, deltas);
        for (const Delta &d : deltas) {
            const CatalogueRow *row = findRow(d.id);
            if (d.table)
                state.tables[d.id] = entriesBefore(state.tables[d.id], d.data, row ? static_cast<size_t>(row->size) : 0);
            else
                state.values[d.id] = d.data;
        }
    }
    return true;
}

bool Store::stageVersion(unsigned n, std::string &why) {
    if (!ensureOpen() || !beginWrite()) {
        why = error_.empty() ? "the store cannot be written" : error_;
        return false;
    }
    // Only the items some later version touched can differ from version n.
    StoreImage state;
    auto loadCurrent = [this, &state](unsigned, const std::vector<Delta> &deltas) {
        for (const Delta &d : deltas) {
            const CatalogueRow *row = findRow(d.id);
            if (!row) continue;
            if (d.table && !state.tables.count(d.id)) state.tables[d.id] = tableNow(*row);
            if (!d.table && !state.values.count(d.id)) state.values[d.id] = valueNow(*row);
        }
    };
    if (!walkBack(n, state, loadCurrent, why)) return false;
    for (const auto &[id, data] : state.values) {
        const CatalogueRow *row = findRow(id);
        if (!row || valueNow(*row) == data) continue;
        keepBefore(*row);
        if (!writeValue(id, data)) return false;
        ImageSlot &slot = image_[positionOf(*row)];
        slot.value = data;
        slot.loaded = true;
    }
    for (const auto &[id, entries] : state.tables) {
        const CatalogueRow *row = findRow(id);
        if (!row || tableNow(*row) == entries) continue;
        keepBefore(*row);
        if (!writeTable(*row, entries)) {
            why = sqlite3_errmsg(db_);
            return false;
        }
    }
    return true;
}

}  // namespace

bool snapshot(StoreImage &image, unsigned &version, std::string &why) {
    CallLock hold;
    return store().snapshot(image, version, why);
}

std::vector<VersionInfo> versions() {
    CallLock hold;
    if (!store().ready()) return {};
    return store().log().list();
}

bool versionChanges(unsigned n, VersionInfo &info, StoreImage &before, StoreImage &after) {
    CallLock hold;
    StoreImage state;
    unsigned version = 0;
    std::string why;
    before = {};
    after = {};
    if (!store().snapshot(state, version, why) || !store().log().info(n, info) || n == 0) return false;
    if (!store().walkBack(n, state, nullptr, why)) return false;
    std::vector<Delta> deltas;
    if (!store().log().deltas(n, deltas)) return false;
    for (const Delta &d : deltas) {
        const CatalogueRow *row = findRow(d.id);
        if (d.table) {
            after.tables[d.id] = state.tables[d.id];
            before.tables[d.id] = entriesBefore(state.tables[d.id], d.data, row ? static_cast<size_t>(row->size) : 0);
        } else {
            after.values[d.id] = state.values[d.id];
            before.values[d.id] = d.data;
        }
    }
    return true;
}

bool eachVersion(VersionVisit visit, void *context, std::string &why) {
    CallLock hold;
    StoreImage state;
    unsigned version = 0;
    if (!store().snapshot(state, version, why)) return false;
    std::vector<Delta> deltas;
    for (const VersionInfo &info : store().log().list()) {
        if (!store().log().deltas(info.number, deltas)) {
            why = "the deltas of version " + std::to_string(info.number) + " cannot be read";
            return false;
        }
        StoreImage before, after;
        for (const Delta &d : deltas) {
            const CatalogueRow *row = findRow(d.id);
            if (d.table) {
                after.tables[d.id] = state.tables[d.id];
                before.tables[d.id] = entriesBefore(state.tables[d.id], d.data, row ? static_cast<size_t>(row->size) : 0);
                state.tables[d.id] = before.tables[d.id];
            } else {
                after.values[d.id] = state.values[d.id];
                before.values[d.id] = d.data;
                state.values[d.id] = d.data;
            }
        }
        visit(context, info, before, after);
    }
    return true;
}

bool Store::readNote(const char *name, std::string &text) {
    if (!ensureOpen()) return false;
    sqlite3_stmt *query = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT data FROM note WHERE name=?1", -1, &query, nullptr) != SQLITE_OK) {
        sqlite3_finalize(query);
        return false;  // a store made before notes has none
    }
    sqlite3_bind_text(query, 1, name, -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(query) == SQLITE_ROW;
    if (found) {
        const unsigned char *data = sqlite3_column_text(query, 0);
        text = data ? reinterpret_cast<const char *>(data) : "";
    }
    sqlite3_finalize(query);
    return found;
}

bool Store::writeNote(const char *name, const std::string &text, std::string &why) {
    if (!ensureOpen() || !beginWrite()) {
        why = error_.empty() ? "the store cannot be written" : error_;
        return false;
    }
    sqlite3_stmt *change = nullptr;
    const char *sql = text.empty() ? "DELETE FROM note WHERE name=?1" : "INSERT OR REPLACE INTO note(name, data) VALUES(?1, ?2)";
    bool ok = sqlite3_prepare_v2(db_, sql, -1, &change, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(change, 1, name, -1, SQLITE_TRANSIENT);
        if (!text.empty()) sqlite3_bind_text(change, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(change) == SQLITE_DONE;
    }
    if (!ok) why = sqlite3_errmsg(db_);
    sqlite3_finalize(change);
    return ok;
}

bool readNote(const char *name, std::string &text) {
    CallLock hold;
    return store().readNote(name, text);
}

bool writeNote(const char *name, const std::string &text, std::string &why) {
    CallLock hold;
    return store().writeNote(name, text, why);
}

bool imageAt(unsigned n, StoreImage &image, std::string &why) {
    CallLock hold;
    unsigned version = 0;
    return store().snapshot(image, version, why) && store().walkBack(n, image, nullptr, why);
}

bool stageVersion(unsigned n, std::string &why) {
    CallLock hold;
    return store().stageVersion(n, why);
}

}  // namespace apmib

using apmib::CallLock;
using apmib::gLock;
using apmib::tHoldsRequest;
using apmib::gStore;
using apmib::gAside;
using apmib::gAsideLock;
using apmib::tAside;
using apmib::store;
using apmib::storeLock;

extern "C" {

int apmib_open(const char *path, int readOnly) {
    CallLock hold;
    return store().open(path, readOnly != 0) ? 1 : 0;
}

void apmib_close(void) {
    // Closed from the first connection's side, the read-aside one goes too:
    // the last connection to close is the one that folds the WAL back.
    if (!tAside) {
        std::lock_guard<std::recursive_mutex> aside(gAsideLock);
        gAside.close();
    }
    CallLock hold;
    store().close();
}

void apmib_request_begin(void) {
    // Held until apmib_request_end; a second begin in the same request
    // looks again for other processes' commits and holds nothing more.
    if (!tHoldsRequest) storeLock().lock();
    tHoldsRequest = true;
    store().requestBegin();
}

void apmib_request_end(void) {
    CallLock hold;
    store().requestEnd();
    if (tHoldsRequest) {
        tHoldsRequest = false;
        storeLock().unlock();  // the level apmib_request_begin kept
    }
}

unsigned apmib_commit_count(void) {
    CallLock hold;
    return store().commits();
}

const char *apmib_last_error(void) { return store().error(); }

void apmib_set_origin(const char *origin) {
    CallLock hold;
    store().log().setOrigin(origin);
}

unsigned apmib_version(void) {
    CallLock hold;
    if (!store().ready()) return 0;
    return store().log().newest();
}

uint64_t apmib_committed_state(void) {
    // One token for the whole process, the first connection's, whichever
    // connection the thread reads through.
    if (tHoldsRequest && !tAside) return gStore.committedState();
    std::unique_lock<std::recursive_mutex> hold(gLock, std::try_to_lock);
    if (!hold.owns_lock()) {
        // Held, most often by a request: the token last published is the
        // answer while the header shows no commit since. A commit by another
        // process, or one under way, waits for the lock like any call; a
        // thread reading aside never waits for the first connection (0: not
        // known now).
        if (const uint64_t token = gStore.peekCommittedState()) return token;
        if (tAside) return 0;
        hold.lock();
    }
    return gStore.committedState();
}

int apmib_read_aside(const char *path) {
    tAside = true;
    std::lock_guard<std::recursive_mutex> hold(gAsideLock);
    if (gAside.ready()) return 1;
    if (gAside.openAside(path)) return 1;
    tAside = false;
    return 0;
}

int apmib_kind(int id, int *size) {
    const apmib::CatalogueRow *row = apmib::findRow(id);
    if (!row) return APMIB_UNKNOWN;
    if (size) *size = row->size;
    return row->kind;
}

namespace {

// Outside a request: the call takes the lock.
[[gnu::noinline]] int getLocked(int id, void *buf) {
    std::lock_guard<std::recursive_mutex> hold(storeLock());
    return store().getLooked(id, buf);
}

}  // namespace

// A list hook reads every entry of a table, one call each: inside the
// request the call is a few loads and the copy.
int apmib_get(int id, void *buf) {
    if (!tHoldsRequest) return getLocked(id, buf);
    return store().get(id, buf);
}

int apmib_set(int id, void *buf) {
    CallLock hold;
    return store().set(id, buf);
}

int apmib_update_web(int type) {
    CallLock hold;
    if (type != 4) return 0;
    return store().commit();
}

}  // extern "C"
