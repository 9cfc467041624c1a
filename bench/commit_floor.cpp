/*
 * Captures the write statements of a live SQLite store and replays them later against a copy. An
 * auto-extension hooks a trace callback onto connections whose file path ends in /config.db, and
 * between startRecording and stopRecording that callback groups expanded SQL by transaction in
 * file-wide state. CommitFloor::open then prepares each recorded write once in the copy, and
 * commitNext steps through the requests in a ring, numbering history rows itself and pruning old
 * ones inside the same transaction.
 */
#include "bench/commit_floor.h"

#include <cstring>

namespace benchref {
namespace {

// The store keeps 200 versions and drops 48 at a time past them
// (store/version_log.cpp): the replay prunes its history at the same count.
constexpr int64_t kKeptVersions = 200;
constexpr int64_t kPruneBatch = 48;

// The trace callback is registered without a context pointer, so it shares its state with the
// recording functions through these globals.
bool gRecording = false;
std::vector<Transaction> gDone;
Transaction gOpen;

bool startsWith(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// SQLite calls this as a statement starts, with p the statement and x its unexpanded text. Writes
// gather in gOpen and reach gDone only at COMMIT, so a rolled-back transaction leaves nothing
// behind.
int traced(unsigned type, void *, void *p, void *x) {
    if (type != SQLITE_TRACE_STMT || !gRecording) return 0;
    const char *unexpanded = static_cast<const char *>(x);
    if (!unexpanded || startsWith(unexpanded, "--")) return 0;  // a trigger's line
    auto *stmt = static_cast<sqlite3_stmt *>(p);
    const char *sql = sqlite3_sql(stmt);
    if (!sql) return 0;
    if (startsWith(sql, "BEGIN")) {
        gOpen = {};
    } else if (startsWith(sql, "COMMIT")) {
        gDone.push_back(std::move(gOpen));
        gOpen = {};
    } else if (startsWith(sql, "ROLLBACK")) {
        gOpen = {};
    } else if (!sqlite3_stmt_readonly(stmt)) {
        // Expansion writes the bound values into the text, so the replay needs no bindings of its
        // own. The result is null when memory or the length limit runs out, and otherwise must be
        // released with sqlite3_free.
        char *expanded = sqlite3_expanded_sql(stmt);
        if (expanded) gOpen.writes.emplace_back(expanded);
        sqlite3_free(expanded);
    }
    return 0;
}

// Runs for every connection opened after registration; a result other than SQLITE_OK would make
// that open fail.
int watch(sqlite3 *db, char **, const void *) {
    const char *file = sqlite3_db_filename(db, "main");
    const size_t n = file ? std::strlen(file) : 0;
    if (n >= 10 && std::strcmp(file + n - 10, "/config.db") == 0)
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traced, nullptr);
    return SQLITE_OK;
}

// The version row's number becomes a parameter: the replay numbers its own.
bool numberedByReplay(std::string &sql) {
    // Replaces the first value only: "VALUES(57,x" becomes "VALUES(?1,x".
    const size_t values = sql.find("VALUES(");
    if (values == std::string::npos) return false;
    const size_t from = values + 7, comma = sql.find(',', from);
    if (comma == std::string::npos) return false;
    sql.replace(from, comma - from, "?1");
    return true;
}

}  // namespace

void watchStoreConnections() {
    static const bool installed = [] {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(watch));
        return true;
    }();
    (void)installed;
}

void startRecording() {
    gDone.clear();
    gOpen = {};
    gRecording = true;
}

std::vector<Transaction> stopRecording() {
    gRecording = false;
    std::vector<Transaction> out = std::move(gDone);
    gDone.clear();
    return out;
}

// Statements go before the connection, because sqlite3_close refuses with SQLITE_BUSY while any
// remain. Finalizing null is harmless, so a partly completed open is cleaned up too.
CommitFloor::~CommitFloor() {
    for (auto &request : requests_)
        for (Replayed &t : request)
            for (Statement &s : t.statements) sqlite3_finalize(s.stmt);
    for (sqlite3_stmt *s : {begin_, commit_, drop_}) sqlite3_finalize(s);
    sqlite3_close(db_);
}

bool CommitFloor::open(const std::string &copy, const std::vector<std::vector<Transaction>> &requests,
                       std::string &error) {
    auto failed = [&](const std::string &what) {
        error = what + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open");
        return false;
    };
    // The store's own open: no connection mutex, and its settings.
    if (sqlite3_open_v2(copy.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA secure_delete=FAST; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
        return failed("the copy");
    auto prepare = [&](const std::string &sql, sqlite3_stmt *&stmt) {
        return sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK;
    };
    if (!prepare("BEGIN IMMEDIATE", begin_) || !prepare("COMMIT", commit_) ||
        !prepare("DELETE FROM history WHERE num < ?1", drop_))
        return failed("the transaction's statements");
    sqlite3_stmt *ends = nullptr;
    // On an empty history this still gives one row, of nulls, which read as 0; commitNext takes
    // oldest_ == 0 as "no rows yet".
    if (!prepare("SELECT min(num), max(num) FROM history", ends)) return failed("the history");
    if (sqlite3_step(ends) == SQLITE_ROW) {
        oldest_ = sqlite3_column_int64(ends, 0);
        newest_ = sqlite3_column_int64(ends, 1);
    }
    sqlite3_finalize(ends);
    for (const std::vector<Transaction> &request : requests) {
        std::vector<Replayed> &out = requests_.emplace_back();
        for (const Transaction &t : request) {
            Replayed &replayed = out.emplace_back();
            for (std::string sql : t.writes) {
                // The store's batch prune is replayed at the store's count.
                if (startsWith(sql.c_str(), "DELETE FROM history")) continue;
                Statement s;
                s.history = startsWith(sql.c_str(), "INSERT INTO history");
                if (s.history && !numberedByReplay(sql)) return failed("a version row without its values");
                if (!prepare(sql, s.stmt)) return failed("a recorded write (" + sql.substr(0, 60) + ")");
                replayed.statements.push_back(s);
            }
        }
    }
    return true;
}

size_t CommitFloor::rowsOf(size_t request) const {
    size_t rows = 0;
    if (request < requests_.size())
        for (const Replayed &t : requests_[request]) rows += t.statements.size();
    return rows;
}

// The reset makes the statement ready for its next run and keeps its bindings.
bool CommitFloor::step(sqlite3_stmt *stmt) {
    const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return ok;
}

// With oldest_ 1 and newest_ 248 the span reaches 248, so cut is 49: rows 1 to 48 go and 200 stay.
// At newest_ 247 nothing happens.
bool CommitFloor::prune() {
    if (newest_ - oldest_ + 1 < kKeptVersions + kPruneBatch) return true;
    const int64_t cut = newest_ - kKeptVersions + 1;
    sqlite3_bind_int64(drop_, 1, cut);
    if (!step(drop_)) return false;
    oldest_ = cut;
    return true;
}

bool CommitFloor::commitNext() {
    if (requests_.empty()) return false;
    const std::vector<Replayed> &request = requests_[next_];
    next_ = (next_ + 1) % requests_.size();
    bool ok = true;
    for (const Replayed &t : request) {
        // The step stands left of && so that it runs even after an earlier failure, and COMMIT is
        // still attempted.
        ok = step(begin_) && ok;
        for (const Statement &s : t.statements) {
            if (s.history) {
                sqlite3_bind_int64(s.stmt, 1, ++newest_);
                if (!oldest_) oldest_ = newest_;
                ok = step(s.stmt) && prune() && ok;
            } else {
                ok = step(s.stmt) && ok;
            }
        }
        ok = step(commit_) && ok;
    }
    return ok;
}

}  // namespace benchref
