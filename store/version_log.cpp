#include "store/version_log.h"

#include <cstring>
#include <ctime>

namespace apmib {
namespace {

constexpr size_t kDeltaHeader = 4;  // prefix and suffix counts, two bytes each, low byte first

void putCount(Bytes &out, size_t count) {
    out.push_back(static_cast<uint8_t>(count & 0xff));
    out.push_back(static_cast<uint8_t>(count >> 8));
}

size_t getCount(const Bytes &in, size_t at) { return in[at] | (static_cast<size_t>(in[at + 1]) << 8); }

// A statement prepared for one call and finalized with the object.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }
    int step() { return sqlite3_step(stmt_); }

private:
    sqlite3_stmt *stmt_ = nullptr;
};

bool tablesExist(sqlite3 *db) {
    Statement query(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='history'");
    return query && query.step() == SQLITE_ROW && sqlite3_column_int(query.get(), 0) == 1;
}

}  // namespace

Bytes tableDelta(const std::vector<Bytes> &before, const std::vector<Bytes> &after) {
    const auto [prefix, suffix] = commonEnds(before, after);
    Bytes out;
    putCount(out, prefix);
    putCount(out, suffix);
    for (size_t i = prefix; i < before.size() - suffix; ++i) out.insert(out.end(), before[i].begin(), before[i].end());
    return out;
}

std::vector<Bytes> entriesBefore(const std::vector<Bytes> &after, const Bytes &delta, size_t recordSize) {
    std::vector<Bytes> out;
    if (delta.size() < kDeltaHeader || recordSize == 0) return after;
    const size_t prefix = std::min(getCount(delta, 0), after.size());
    const size_t suffix = std::min(getCount(delta, 2), after.size() - prefix);
    out.assign(after.begin(), after.begin() + static_cast<long>(prefix));
    for (size_t at = kDeltaHeader; at + recordSize <= delta.size(); at += recordSize)
        out.emplace_back(delta.begin() + static_cast<long>(at), delta.begin() + static_cast<long>(at + recordSize));
    out.insert(out.end(), after.end() - static_cast<long>(suffix), after.end());
    return out;
}

namespace {

// Versions are dropped in batches: a commit past the bound drops this many
// at once, so most commits touch only the row they add.
constexpr unsigned kPruneBatch = 16;
constexpr size_t kSmallDelta = 4096;
static_assert(kHistoryBudget + (kKeptVersions + kPruneBatch) * kSmallDelta < 2 * 1024 * 1024);

// Delta blob: items one after the other, each [id: 4 bytes][table: 1 byte]
// [length: 4 bytes][bytes], numbers low byte first.
void putInt(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getInt(const uint8_t *at) {
    return at[0] | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
           (static_cast<uint32_t>(at[3]) << 24);
}

Bytes encodeDeltas(const std::vector<Delta> &deltas) {
    Bytes out;
    for (const Delta &d : deltas) {
        putInt(out, static_cast<uint32_t>(d.id));
        out.push_back(d.table ? 1 : 0);
        putInt(out, static_cast<uint32_t>(d.data.size()));
        out.insert(out.end(), d.data.begin(), d.data.end());
    }
    return out;
}

bool decodeDeltas(const uint8_t *p, size_t size, std::vector<Delta> &out) {
    size_t at = 0;
    while (at < size) {
        if (size - at < 9) return false;
        Delta d;
        d.id = static_cast<int>(getInt(p + at));
        d.table = p[at + 4] != 0;
        const size_t length = getInt(p + at + 5);
        at += 9;
        if (size - at < length) return false;
        d.data.assign(p + at, p + at + length);
        at += length;
        out.push_back(std::move(d));
    }
    return true;
}

}  // namespace

bool VersionLog::prepare(sqlite3_stmt *&stmt, const char *sql, std::string &error) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(db_);
    return false;
}

bool VersionLog::open(sqlite3 *db, bool readOnly, std::string &error) {
    db_ = db;
    discard();
    if (!readOnly) {
        char *msg = nullptr;
        // version and version_delta: the first layout of the history, before
        // one row a version; a store holding them starts its history anew.
        const char *schema =
            "DROP TABLE IF EXISTS version_delta; DROP TABLE IF EXISTS version;"
            "CREATE TABLE IF NOT EXISTS history(num INTEGER PRIMARY KEY, time INTEGER NOT NULL,"
            " origin TEXT NOT NULL, size INTEGER NOT NULL, delta BLOB NOT NULL);";
        if (sqlite3_exec(db, schema, nullptr, nullptr, &msg) != SQLITE_OK) {
            error = msg ? msg : "cannot create the history table";
            sqlite3_free(msg);
            return false;
        }
    }
    return tablesReady() || readOnly;
}

// A read-only store may predate the history: its statements wait for it.
bool VersionLog::tablesReady() {
    if (ready_) return true;
    if (!tablesExist(db_)) return false;
    std::string error;
    ready_ = prepare(newest_, "SELECT max(num) FROM history", error) &&
             prepare(oldest_, "SELECT min(num) FROM history", error) &&
             prepare(total_, "SELECT num, size FROM history ORDER BY num DESC", error) &&
             prepare(insert_, "INSERT INTO history(num, time, origin, size, delta) VALUES(?1, ?2, ?3, ?4, ?5)",
                     error);
    return ready_;
}

void VersionLog::close() {
    discard();
    for (sqlite3_stmt **s : {&insert_, &newest_, &oldest_, &total_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    db_ = nullptr;
    ready_ = false;
}

void VersionLog::setOrigin(const char *origin) {
    origin_.assign(origin ? origin : "", origin ? strnlen(origin, 31) : 0);
    if (origin_.empty()) origin_ = "commit";
}

void VersionLog::discard() {
    values_.clear();
    tables_.clear();
}

bool VersionLog::record(const ValueNow &valueNow, const TableNow &tableNow, bool *made, std::string &error) {
    *made = false;
    std::vector<Delta> changes;
    for (auto &[id, before] : values_)
        if (valueNow(id) != before) changes.push_back({id, false, before});
    for (auto &[id, before] : tables_) {
        const std::vector<Bytes> now = tableNow(id);
        if (now != before) changes.push_back({id, true, tableDelta(before, now)});
    }
    discard();
    if (changes.empty()) return true;
    if (!tablesReady()) {
        error = "the store has no history table";
        return false;
    }
    const Bytes delta = encodeDeltas(changes);
    const unsigned number = newest() + 1;
    static const uint8_t kEmpty = 0;
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, number);
    sqlite3_bind_int64(insert_, 2, static_cast<int64_t>(std::time(nullptr)));
    sqlite3_bind_text(insert_, 3, origin_.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 4, static_cast<int64_t>(delta.size()));
    sqlite3_bind_blob(insert_, 5, delta.empty() ? &kEmpty : delta.data(), static_cast<int>(delta.size()),
                      SQLITE_STATIC);
    const bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    if (!ok) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    if (!prune(number, delta.size(), error)) return false;
    *made = true;
    return true;
}

// Beyond kKeptVersions, or once the kept deltas pass the budget, the oldest
// rows go in one batch (one version always stays).
bool VersionLog::prune(unsigned newest, size_t size, std::string &error) {
    const unsigned oldest = [this] {
        sqlite3_reset(oldest_);
        const unsigned n = sqlite3_step(oldest_) == SQLITE_ROW ? static_cast<unsigned>(sqlite3_column_int64(oldest_, 0)) : 0;
        sqlite3_reset(oldest_);
        return n;
    }();
    unsigned cut = 0;
    if (newest - oldest + 1 >= kKeptVersions + kPruneBatch) cut = newest - kKeptVersions + 1;
    // The byte budget: summed newest first only when a batch is due or the
    // version just written is large, so an ordinary commit skips the scan.
    // Between scans only small deltas come in, at most kKeptVersions +
    // kPruneBatch of them: the history stays under budget + that many small
    // deltas, under 2 MiB.
    size_t total = 0;
    sqlite3_reset(total_);
    while ((cut || size > kSmallDelta) && sqlite3_step(total_) == SQLITE_ROW) {
        const auto num = static_cast<unsigned>(sqlite3_column_int64(total_, 0));
        total += static_cast<size_t>(sqlite3_column_int64(total_, 1));
        if (total > kHistoryBudget && num != newest) {
            cut = std::max(cut, num + 1);
            break;
        }
    }
    sqlite3_reset(total_);
    if (cut <= oldest) return true;
    Statement drop(db_, "DELETE FROM history WHERE num < ?1");
    if (!drop) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_bind_int64(drop.get(), 1, cut);
    if (drop.step() != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

unsigned VersionLog::newest() {
    if (!tablesReady()) return 0;
    sqlite3_reset(newest_);
    const unsigned n = sqlite3_step(newest_) == SQLITE_ROW ? static_cast<unsigned>(sqlite3_column_int64(newest_, 0)) : 0;
    sqlite3_reset(newest_);
    return n;
}

unsigned VersionLog::oldestKept() {
    const unsigned n = newest();
    return n > kKeptVersions ? n - kKeptVersions + 1 : 1;
}

std::vector<VersionInfo> VersionLog::list() {
    std::vector<VersionInfo> out;
    if (!tablesReady()) return out;
    Statement query(db_, "SELECT num, time, origin FROM history WHERE num >= ?1 ORDER BY num DESC");
    sqlite3_bind_int64(query.get(), 1, oldestKept());
    while (query && query.step() == SQLITE_ROW) {
        VersionInfo v;
        v.number = static_cast<unsigned>(sqlite3_column_int64(query.get(), 0));
        v.time = sqlite3_column_int64(query.get(), 1);
        const auto *text = sqlite3_column_text(query.get(), 2);
        v.origin = text ? reinterpret_cast<const char *>(text) : "";
        out.push_back(std::move(v));
    }
    return out;
}

bool VersionLog::info(unsigned n, VersionInfo &out) {
    if (!tablesReady() || n < oldestKept()) return false;
    Statement query(db_, "SELECT time, origin FROM history WHERE num=?1");
    if (!query) return false;
    sqlite3_bind_int64(query.get(), 1, n);
    if (query.step() != SQLITE_ROW) return false;
    out.number = n;
    out.time = sqlite3_column_int64(query.get(), 0);
    const auto *text = sqlite3_column_text(query.get(), 1);
    out.origin = text ? reinterpret_cast<const char *>(text) : "";
    return true;
}

bool VersionLog::deltas(unsigned n, std::vector<Delta> &out) {
    out.clear();
    if (!tablesReady()) return false;
    Statement query(db_, "SELECT delta FROM history WHERE num=?1");
    if (!query) return false;
    sqlite3_bind_int64(query.get(), 1, n);
    if (query.step() != SQLITE_ROW) return false;
    const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(query.get(), 0));
    return decodeDeltas(p, static_cast<size_t>(sqlite3_column_bytes(query.get(), 0)), out);
}

}  // namespace apmib
