// The store's side of versions: what the open transaction changed, kept as
// it was before its first change, and the SQL that writes a version with its
// reverse delta, prunes the history, and reads deltas back.
//
// One table, history(num, time, origin, size, delta): one row a version, so
// a commit adds one row and now and then drops a batch of the oldest. The
// delta holds, for each item the version changed, what it was before: a
// value's bytes, or a table as its entries rebuilt from the entries after
// the version (prefix kept, middle entries given, suffix kept).
#pragma once

#include "store/versions.h"

#include <sqlite3.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace apmib {

struct Delta {
    int id = 0;
    bool table = false;
    Bytes data;
};

// Rebuilds the entries before a table delta from the entries after it.
std::vector<Bytes> entriesBefore(const std::vector<Bytes> &after, const Bytes &delta, size_t recordSize);
// The delta that rebuilds before from after.
Bytes tableDelta(const std::vector<Bytes> &before, const std::vector<Bytes> &after);

class VersionLog {
public:
    bool open(sqlite3 *db, bool readOnly, std::string &error);
    void close();

    void setOrigin(const char *origin);

    // Called before the first change of an item in a transaction; later calls
    // for the same item keep the first picture.
    bool keepsValue(int id) const { return values_.count(id) != 0; }
    bool keepsTable(int id) const { return tables_.count(id) != 0; }
    void keepValue(int id, Bytes before) { values_.emplace(id, std::move(before)); }
    void keepTable(int id, std::vector<Bytes> before) { tables_.emplace(id, std::move(before)); }

    // Inside the transaction, before COMMIT: when some kept item now differs,
    // writes the next version and its deltas, and prunes. *made tells whether
    // a version was written.
    using ValueNow = std::function<Bytes(int)>;
    using TableNow = std::function<std::vector<Bytes>(int)>;
    bool record(const ValueNow &valueNow, const TableNow &tableNow, bool *made, std::string &error);
    void discard();

    // Reads, in whatever transaction the connection is in. Only the newest
    // kKeptVersions count as kept; older rows wait for the next batch drop.
    unsigned newest();
    unsigned oldestKept();
    std::vector<VersionInfo> list();
    bool info(unsigned n, VersionInfo &out);
    bool deltas(unsigned n, std::vector<Delta> &out);

private:
    bool prune(unsigned newest, size_t size, std::string &error);
    bool prepare(sqlite3_stmt *&stmt, const char *sql, std::string &error);
    bool tablesReady();

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *newest_ = nullptr;
    sqlite3_stmt *oldest_ = nullptr;
    sqlite3_stmt *total_ = nullptr;
    bool ready_ = false;  // the tables exist (a read-only store may predate them)
    std::string origin_ = "commit";
    std::map<int, Bytes> values_;
    std::map<int, std::vector<Bytes>> tables_;
};

}  // namespace apmib
