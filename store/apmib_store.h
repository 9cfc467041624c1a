// Our store's own controls, used by the host daemon, the sysconf tool and
// the tests. The module never calls these: it sees only platform/apmib.h.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens the database file (created on first use unless readOnly). Without an
// explicit open, the first store call opens $APMIB_STORE, else var/config.db.
// Returns 1 on success, 0 on failure (apmib_last_error tells why).
int apmib_open(const char *path, int readOnly);
void apmib_close(void);

// Request boundaries. apmib_request_begin picks up other processes' commits;
// apmib_request_end rolls back whatever the request left uncommitted. In
// between, the calling thread holds the store: another thread's calls wait
// for the request's end (apmib_committed_state answers at once, unless
// another process has committed since the request last looked), so the
// thread that begins a request ends it. A second begin in the same request
// only looks again.
void apmib_request_begin(void);
void apmib_request_end(void);

// Number of durable commits made by this process (for tests and logs).
unsigned apmib_commit_count(void);

// A token of the committed state this process sees: it changes with every
// commit, by this process or any other, and stays the same while nobody
// commits, so a reply computed from the store can be kept under it. Cheap
// (a look at the WAL-index header while nothing moved). Uncommitted writes
// of an open transaction do not change it. 0 when the store cannot open.
uint64_t apmib_committed_state(void);
const char *apmib_last_error(void);

// From now on the calling thread's store calls go to a second connection of
// this process to path, which only reads: its requests never wait for
// another thread's request (a hook's reload runs inside one), and each reads
// the state last committed when it began, whole, in one read transaction.
// Its writes fail. apmib_committed_state stays the first connection's token
// (0 where it would have to wait for it). Call once per thread, after
// apmib_open; the threads that call it share the second connection. 1 on
// success; on failure the thread stays on the first connection.
int apmib_read_aside(const char *path);

// Catalogue: what the store knows about an ID.
enum ApmibKind { APMIB_UNKNOWN = 0, APMIB_INT, APMIB_IPV4, APMIB_TEXT, APMIB_TABLE };
// Kind of a scalar or table-count ID, and its size (text buffer size or
// record length). Entry/add/delete/modify IDs report APMIB_UNKNOWN here.
int apmib_kind(int id, int *size);

// Versions (store/versions.h has the rest). The origin names where the next
// commits come from (a hook's name, "import", "revert", "rollback"): it is
// written with each version until it is set again. At most 63 characters.
void apmib_set_origin(const char *origin);
// The newest committed version this process can see; 0 before the first.
unsigned apmib_version(void);

#ifdef __cplusplus
}
#endif
