// The floor of a set hook's commit: the very rows its transactions write,
// replayed as bare SQLite transactions in a copy of the store file.
//
// The store's own connection is watched (found when it opens) and the write
// statements of a hook's requests are recorded with their bound values. A
// copy of the store taken right after those requests then replays them in
// turn, prepared once, with the store's durability and settings (WAL,
// synchronous=FULL, secure_delete=FAST, no connection mutex, prepared BEGIN
// IMMEDIATE and COMMIT): the same value and entry rows, the same version
// row (its delta, origin and time; only its number moves on) and the
// history's batch prune at the same count. Nothing of the store's own work
// is left: no image, no delta built, no look at other processes' commits.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace benchref {

// The write statements of one transaction, with their values written in.
struct Transaction {
    std::vector<std::string> writes;
};

// Watches the connections SQLite opens on a file named config.db. Call
// watchStoreConnections before the store opens.
void watchStoreConnections();
// Write statements of the store's transactions from now on are kept...
void startRecording();
// ...until this, which gives them, committed transactions only.
std::vector<Transaction> stopRecording();

class CommitFloor {
public:
    ~CommitFloor();
    // copy: a copy of the store file made right after the recorded
    // requests; requests: each request's transactions, replayed in turn
    // from the first. False with why when the copy cannot take them.
    bool open(const std::string &copy, const std::vector<std::vector<Transaction>> &requests, std::string &error);
    // Replays the next request's transactions; false when one failed.
    bool commitNext();
    // Rows the replay writes per request, version rows included.
    size_t rowsOf(size_t request) const;

private:
    struct Statement {
        sqlite3_stmt *stmt = nullptr;
        bool history = false;  // the version row: its number is bound
    };
    struct Replayed {
        std::vector<Statement> statements;
    };
    bool step(sqlite3_stmt *stmt);
    bool prune();

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *begin_ = nullptr;
    sqlite3_stmt *commit_ = nullptr;
    sqlite3_stmt *drop_ = nullptr;
    std::vector<std::vector<Replayed>> requests_;
    size_t next_ = 0;
    int64_t oldest_ = 0, newest_ = 0;
};

}  // namespace benchref
