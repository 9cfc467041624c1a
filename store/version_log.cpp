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
    Statement query(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='version_delta'");
    return query && query.step() == SQLITE_ROW && sqlite3_column_int(query.get(), 0) == 1;
}

}  // namespace

Bytes tableDelta(const std::vector<Bytes> &before, const std::vector<Bytes> &after) {
    size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
    size_t suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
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

bool VersionLog::open(sqlite3 *db, bool readOnly, std::string &error) {
    db_ = db;
    discard();
    if (!readOnly) {
        char *msg = nullptr;
        const char *schema =
            "CREATE TABLE IF NOT EXISTS version(num INTEGER PRIMARY KEY, time INTEGER NOT NULL,"
            " origin TEXT NOT NULL, size INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS version_delta(num INTEGER NOT NULL, id INTEGER NOT NULL,"
            " tbl INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(num, id)) WITHOUT ROWID;";
        if (sqlite3_exec(db, schema, nullptr, nullptr, &msg) != SQLITE_OK) {
            error = msg ? msg : "cannot create the version tables";
            sqlite3_free(msg);
            return false;
        }
    }
    ready_ = tablesExist(db);
    return true;
}

void VersionLog::close() {
    discard();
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
    if (!ready_) {
        error = "the store has no version tables";
        return false;
    }
    size_t size = 0;
    for (const Delta &d : changes) size += d.data.size();
    const unsigned number = newest() + 1;
    Statement version(db_, "INSERT INTO version(num, time, origin, size) VALUES(?1, ?2, ?3, ?4)");
    Statement delta(db_, "INSERT INTO version_delta(num, id, tbl, data) VALUES(?1, ?2, ?3, ?4)");
    if (!version || !delta) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_bind_int64(version.get(), 1, number);
    sqlite3_bind_int64(version.get(), 2, static_cast<int64_t>(std::time(nullptr)));
    sqlite3_bind_text(version.get(), 3, origin_.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(version.get(), 4, static_cast<int64_t>(size));
    bool ok = version.step() == SQLITE_DONE;
    static const uint8_t kEmpty = 0;
    for (const Delta &d : changes) {
        if (!ok) break;
        sqlite3_reset(delta.get());
        sqlite3_bind_int64(delta.get(), 1, number);
        sqlite3_bind_int(delta.get(), 2, d.id);
        sqlite3_bind_int(delta.get(), 3, d.table ? 1 : 0);
        sqlite3_bind_blob(delta.get(), 4, d.data.empty() ? &kEmpty : d.data.data(), static_cast<int>(d.data.size()),
                          SQLITE_STATIC);
        ok = delta.step() == SQLITE_DONE;
    }
    if (!ok || !prune(number, error)) {
        if (error.empty()) error = sqlite3_errmsg(db_);
        return false;
    }
    *made = true;
    return true;
}

// The oldest versions go first: beyond kKeptVersions, or while the deltas
// of the kept ones pass the budget (one version always stays).
bool VersionLog::prune(unsigned newest, std::string &error) {
    unsigned cut = newest >= kKeptVersions ? newest - kKeptVersions + 1 : 0;
    Statement sizes(db_, "SELECT num, size FROM version ORDER BY num DESC");
    if (!sizes) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    size_t total = 0;
    while (sizes.step() == SQLITE_ROW) {
        const auto num = static_cast<unsigned>(sqlite3_column_int64(sizes.get(), 0));
        total += static_cast<size_t>(sqlite3_column_int64(sizes.get(), 1));
        if (total > kHistoryBudget && num != newest) {
            cut = std::max(cut, num + 1);
            break;
        }
    }
    if (cut == 0) return true;
    Statement dropVersions(db_, "DELETE FROM version WHERE num < ?1");
    Statement dropDeltas(db_, "DELETE FROM version_delta WHERE num < ?1");
    if (!dropVersions || !dropDeltas) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_bind_int64(dropVersions.get(), 1, cut);
    sqlite3_bind_int64(dropDeltas.get(), 1, cut);
    if (dropVersions.step() != SQLITE_DONE || dropDeltas.step() != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

unsigned VersionLog::newest() {
    if (!ready_ && !(ready_ = tablesExist(db_))) return 0;
    Statement query(db_, "SELECT max(num) FROM version");
    if (!query || query.step() != SQLITE_ROW) return 0;
    return static_cast<unsigned>(sqlite3_column_int64(query.get(), 0));
}

std::vector<VersionInfo> VersionLog::list() {
    std::vector<VersionInfo> out;
    if (!ready_ && !(ready_ = tablesExist(db_))) return out;
    Statement query(db_, "SELECT num, time, origin FROM version ORDER BY num DESC");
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
    if (!ready_ && !(ready_ = tablesExist(db_))) return false;
    Statement query(db_, "SELECT time, origin FROM version WHERE num=?1");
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
    if (!ready_ && !(ready_ = tablesExist(db_))) return false;
    Statement query(db_, "SELECT id, tbl, data FROM version_delta WHERE num=?1 ORDER BY id");
    if (!query) return false;
    sqlite3_bind_int64(query.get(), 1, n);
    while (query.step() == SQLITE_ROW) {
        Delta d;
        d.id = sqlite3_column_int(query.get(), 0);
        d.table = sqlite3_column_int(query.get(), 1) != 0;
        const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(query.get(), 2));
        d.data.assign(p, p + sqlite3_column_bytes(query.get(), 2));
        out.push_back(std::move(d));
    }
    return true;
}

}  // namespace apmib
