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

// A table entry as the store holds it: its place (seq, ascending within
// the table) and its record, always of the table's record length.
struct Entry {
    int64_t seq;
    Bytes data;
};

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

    // Called before the first change of a value in a transaction; later calls
    // for the same value keep the first picture.
    bool keepsValue(int id) const { return values_.count(id) != 0; }
    void keepValue(int id, Bytes before) { values_.emplace(id, std::move(before)); }

    // Called before a change of a table's entries now[from, to) (from == to
    // == now.size() for an entry added at the end), with now as it is before
    // that change. Only the entries the transaction has touched so far are
    // kept, as one block of their records: the table before the transaction
    // is then the untouched start of the table now, that block, and the
    // untouched end.
    void keepEntries(int id, size_t recordSize, const std::vector<Entry> &now, size_t from, size_t to);

    // Inside the transaction, before COMMIT: when some kept item now differs,
    // writes the next version and its deltas, and prunes. *made tells whether
    // a version was written.
    using ValueNow = std::function<Bytes(int)>;
    using TableNow = std::function<const std::vector<Entry> &(int)>;
    bool record(const ValueNow &valueNow, const TableNow &tableNow, bool *made, std::string &error);
    void discard();
    // The history's first and last numbers are remembered from one commit
    // to the next, so a commit does not look them up: the store forgets
    // them whenever another process may have committed, and on rollback.
    void forgetEnds() {
        ends_.known = false;
        ++epoch_;
    }

    // Reads, in whatever transaction the connection is in. Only the newest
    // kKeptVersions count as kept; older rows wait for the next batch drop.
    unsigned newest();
    unsigned oldestKept();
    std::vector<VersionInfo> list();
    bool info(unsigned n, VersionInfo &out);
    bool deltas(unsigned n, std::vector<Delta> &out);

private:
    bool prune(size_t written, std::string &error);
    bool writtenSizes(unsigned from, unsigned to, size_t &sum) const;
    bool readEnds();
    bool prepare(sqlite3_stmt *&stmt, const char *sql, std::string &error);
    bool tablesReady();

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *newest_ = nullptr;
    sqlite3_stmt *endsQuery_ = nullptr;
    sqlite3_stmt *droppedSize_ = nullptr;
    sqlite3_stmt *total_ = nullptr;
    sqlite3_stmt *drop_ = nullptr;
    struct Ends {
        unsigned oldest = 0;  // 0: the history is empty
        unsigned newest = 0;
        size_t bytes = 0;     // the deltas' sizes, summed over the history
        bool known = false;
    };
    Ends ends_;
    // The sizes of the rows this connection wrote while the ends stayed
    // known (one epoch), by number in a ring as long as the history gets,
    // so that a batch drop sums what it drops without reading it back. A
    // row written in an earlier epoch may have gone with a rollback or been
    // dropped by another process.
    struct WrittenSize {
        unsigned number = 0;
        unsigned epoch = 0;
        size_t size = 0;
    };
    std::vector<WrittenSize> written_;
    unsigned epoch_ = 1;
    bool ready_ = false;  // the tables exist (a read-only store may predate them)
    std::string origin_ = "commit";
    // What a table was before the transaction: its first `prefix` and last
    // `suffix` entries are still those of the table now, in between were
    // the records of `middle` (prefix + middle entries + suffix == count).
    struct KeptTable {
        int id = 0;
        size_t recordSize = 0;
        size_t count = 0;
        size_t prefix = 0;
        size_t suffix = 0;
        Bytes middle;
    };
    KeptTable *keptTable(int id);
    bool tableChange(const KeptTable &kept, const std::vector<Entry> &now, Bytes &delta) const;

    std::map<int, Bytes> values_;
    std::vector<KeptTable> tables_;  // a transaction touches a table or two
};

}  // namespace apmib
