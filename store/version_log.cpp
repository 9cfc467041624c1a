#include "store/version_log.h"

#include <algorithm>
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
// at once, so most commits touch only the row they add. A drop costs its
// statement and the rebalancing of the pages it empties whatever it drops,
// and each row about the same: 48 a batch spreads the first over three
// times as many commits as 16 did, within the file's bound below.
constexpr unsigned kPruneBatch = 48;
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
    size_t size = 0;
    for (const Delta &d : deltas) size += 9 + d.data.size();
    Bytes out;
    out.reserve(size);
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
    forgetEnds();
    written_.assign(kKeptVersions + kPruneBatch, WrittenSize{});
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
             prepare(endsQuery_, "SELECT min(num), max(num), total(size) FROM history", error) &&
             prepare(droppedSize_, "SELECT total(size) FROM history WHERE num < ?1", error) &&
             prepare(total_, "SELECT num, size FROM history ORDER BY num DESC", error) &&
             prepare(drop_, "DELETE FROM history WHERE num < ?1", error) &&
             prepare(insert_, "INSERT INTO history(num, time, origin, size, delta) VALUES(?1, ?2, ?3, ?4, ?5)",
                     error);
    return ready_;
}

void VersionLog::close() {
    discard();
    forgetEnds();
    for (sqlite3_stmt **s : {&insert_, &newest_, &endsQuery_, &total_, &drop_, &droppedSize_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    db_ = nullptr;
    ready_ = false;
}

void VersionLog::setOrigin(const char *origin) {
    origin_.assign(origin ? origin : "", origin ? strnlen(origin, 63) : 0);
    if (origin_.empty()) origin_ = "commit";
}

void VersionLog::discard() {
    values_.clear();
    tables_.clear();
}

VersionLog::KeptTable *VersionLog::keptTable(int id) {
    for (KeptTable &kept : tables_)
        if (kept.id == id) return &kept;
    return nullptr;
}

void VersionLog::keepEntries(int id, size_t recordSize, const std::vector<Entry> &now, size_t from, size_t to) {
    const size_t count = now.size();
    KeptTable *kept = keptTable(id);
    if (!kept) {
        // Untouched so far: what lies before the change is the start of the
        // table, what lies after it its end, so only the changed records
        // are kept (a rule switched near the start of a full table kept
        // every record after it, and the commit compared them all again).
        kept = &tables_.emplace_back();
        kept->id = id;
        kept->recordSize = recordSize;
        kept->count = count;
        kept->prefix = from;
        kept->suffix = count - to;
        kept->middle.reserve((to - from) * recordSize);
        for (size_t i = from; i < to; ++i)
            kept->middle.insert(kept->middle.end(), now[i].data.begin(), now[i].data.end());
        return;
    }
    // The untouched ends shrink to leave [from, to) out: the entries they
    // give up are still as they were before the transaction, and join the
    // kept records at the matching side.
    if (from < kept->prefix) {
        Bytes start;
        start.reserve((kept->prefix - from) * recordSize + kept->middle.size());
        for (size_t i = from; i < kept->prefix; ++i) start.insert(start.end(), now[i].data.begin(), now[i].data.end());
        start.insert(start.end(), kept->middle.begin(), kept->middle.end());
        kept->middle = std::move(start);
        kept->prefix = from;
    }
    if (to > count - kept->suffix) {
        for (size_t i = count - kept->suffix; i < to; ++i)
            kept->middle.insert(kept->middle.end(), now[i].data.begin(), now[i].data.end());
        kept->suffix = count - to;
    }
}

// The delta of a kept table against the table now, byte for byte what
// tableDelta gives for the whole pictures: the longest common start and end,
// and the records before the transaction between them. False when the
// table is as it was.
bool VersionLog::tableChange(const KeptTable &kept, const std::vector<Entry> &now, Bytes &delta) const {
    const size_t size = kept.recordSize;
    const size_t count = kept.count;
    const size_t middleEnd = kept.prefix + kept.middle.size() / size;
    auto before = [&](size_t i) -> const uint8_t * {
        if (i < kept.prefix) return now[i].data.data();
        if (i < middleEnd) return kept.middle.data() + (i - kept.prefix) * size;
        return now[i - count + now.size()].data.data();
    };
    // Entries inside the untouched ends are equal by construction.
    size_t prefix = kept.prefix;
    while (prefix < count && prefix < now.size() && std::memcmp(before(prefix), now[prefix].data.data(), size) == 0)
        ++prefix;
    if (prefix == count && count == now.size()) return false;
    size_t suffix = std::min({kept.suffix, count - prefix, now.size() - prefix});
    while (suffix < count - prefix && suffix < now.size() - prefix &&
           std::memcmp(before(count - 1 - suffix), now[now.size() - 1 - suffix].data.data(), size) == 0)
        ++suffix;
    delta.clear();
    delta.reserve(kDeltaHeader + (count - prefix - suffix) * size);
    putCount(delta, prefix);
    putCount(delta, suffix);
    for (size_t i = prefix; i < count - suffix; ++i) delta.insert(delta.end(), before(i), before(i) + size);
    return true;
}

bool VersionLog::record(const ValueNow &valueNow, const TableNow &tableNow, bool *made, std::string &error) {
    *made = false;
    std::vector<Delta> changes;
    changes.reserve(values_.size() + tables_.size());
    for (auto &[id, before] : values_)
        if (valueNow(id) != before) changes.push_back({id, false, before});
    for (const KeptTable &kept : tables_) {
        Delta change{kept.id, true, {}};
        if (tableChange(kept, tableNow(kept.id), change.data)) changes.push_back(std::move(change));
    }
    discard();
    if (changes.empty()) return true;
    if (!tablesReady()) {
        error = "the store has no history table";
        return false;
    }
    const Bytes delta = encodeDeltas(changes);
    if (!ends_.known && !readEnds()) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    const unsigned number = ends_.newest + 1;
    static const uint8_t kEmpty = 0;
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, number);
    sqlite3_bind_int64(insert_, 2, static_cast<int64_t>(std::time(nullptr)));
    sqlite3_bind_text(insert_, 3, origin_.c_str(), static_cast<int>(origin_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 4, static_cast<int64_t>(delta.size()));
    sqlite3_bind_blob(insert_, 5, delta.empty() ? &kEmpty : delta.data(), static_cast<int>(delta.size()),
                      SQLITE_STATIC);
    const bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    if (!ok) {
        error = sqlite3_errmsg(db_);
        forgetEnds();
        return false;
    }
    written_[number % written_.size()] = {number, epoch_, delta.size()};
    // Numbers run on without gaps and only the oldest go: the history is
    // now oldest..number.
    if (!ends_.oldest) ends_.oldest = number;
    ends_.newest = number;
    ends_.bytes += delta.size();
    if (!prune(delta.size(), error)) {
        forgetEnds();
        return false;
    }
    *made = true;
    return true;
}

bool VersionLog::readEnds() {
    sqlite3_reset(endsQuery_);
    const bool ok = sqlite3_step(endsQuery_) == SQLITE_ROW;
    if (ok)
        ends_ = {static_cast<unsigned>(sqlite3_column_int64(endsQuery_, 0)),
                 static_cast<unsigned>(sqlite3_column_int64(endsQuery_, 1)),
                 static_cast<size_t>(sqlite3_column_double(endsQuery_, 2)), true};
    sqlite3_reset(endsQuery_);
    return ok;
}

// Beyond kKeptVersions, or once the kept deltas pass the budget, the oldest
// rows go in one batch (one version always stays).
bool VersionLog::prune(size_t written, std::string &error) {
    const unsigned newest = ends_.newest;
    const unsigned oldest = ends_.oldest;
    unsigned cut = 0;
    if (newest - oldest + 1 >= kKeptVersions + kPruneBatch) cut = newest - kKeptVersions + 1;
    // The byte budget: summed newest first only when a batch is due or the
    // version just written is large, and only while the whole history is
    // past the budget (it is known without a scan), so an ordinary commit
    // skips the scan. Between scans only small deltas come in, at most
    // kKeptVersions + kPruneBatch of them: the history stays under budget +
    // that many small deltas, under 2 MiB.
    const bool scan = (cut || written > kSmallDelta) && ends_.bytes > kHistoryBudget;
    size_t total = 0;
    sqlite3_reset(total_);
    while (scan && sqlite3_step(total_) == SQLITE_ROW) {
        const auto num = static_cast<unsigned>(sqlite3_column_int64(total_, 0));
        total += static_cast<size_t>(sqlite3_column_int64(total_, 1));
        if (total > kHistoryBudget && num != newest) {
            cut = std::max(cut, num + 1);
            break;
        }
    }
    sqlite3_reset(total_);
    if (cut <= oldest) return true;
    size_t dropping = 0;
    bool sized = writtenSizes(oldest, cut, dropping);
    if (!sized) {
        sqlite3_reset(droppedSize_);
        sqlite3_bind_int64(droppedSize_, 1, cut);
        sized = sqlite3_step(droppedSize_) == SQLITE_ROW;
        dropping = sized ? static_cast<size_t>(sqlite3_column_double(droppedSize_, 0)) : 0;
        sqlite3_reset(droppedSize_);
    }
    sqlite3_reset(drop_);
    sqlite3_bind_int64(drop_, 1, cut);
    const bool dropped = sized && sqlite3_step(drop_) == SQLITE_DONE;
    if (!dropped) error = sqlite3_errmsg(db_);
    sqlite3_reset(drop_);
    if (!dropped) return false;
    ends_.oldest = cut;
    ends_.bytes -= std::min(dropping, ends_.bytes);
    return true;
}

// The sizes of rows from..to-1 summed, when this epoch wrote every one.
bool VersionLog::writtenSizes(unsigned from, unsigned to, size_t &sum) const {
    sum = 0;
    if (written_.empty() || to - from > written_.size()) return false;
    for (unsigned n = from; n < to; ++n) {
        const WrittenSize &w = written_[n % written_.size()];
        if (w.number != n || w.epoch != epoch_) return false;
        sum += w.size;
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
