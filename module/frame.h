// The shared hook frame: request fields, zero-filled store reads, list text,
// cJSON replies, the set acknowledgement, commit, firewall reloads, marker
// deletion and switch-or-add. Every hook is built from these pieces.
#pragma once

#include "platform/apmib.h"
#include "platform/store_ids.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct cJSON;

namespace frame {

// ---- Request fields -------------------------------------------------------

// One request field of a hook and the text it takes when absent.
struct Field {
    const char *name;
    const char *fallback;
};

template <size_t N>
struct FieldValues {
    const char *value[N];
    const char *operator[](size_t i) const { return value[i]; }
};

const char *readField(void *request, const Field &field);

// Reads every field of a hook's table, in the table's order.
template <size_t N>
FieldValues<N> readFields(void *request, const Field (&fields)[N]) {
    FieldValues<N> values{};
    for (size_t i = 0; i < N; ++i) values.value[i] = readField(request, fields[i]);
    return values;
}

// A request word and the code it stands for.
struct WordCode {
    const char *word;
    int code;
};

// Code of a word that equals one of the table's exactly (case counts); 0
// when it is none of them.
template <size_t N>
int codeOf(const WordCode (&words)[N], const char *word) {
    for (const WordCode &w : words)
        if (std::strcmp(word, w.word) == 0) return w.code;
    return 0;
}

// ---- Store ----------------------------------------------------------------

int readInt(int id);
void readText(int id, char *buf, size_t size);
void readIpv4(int id, uint8_t out[4]);
void storeInt(int id, int value);

// Number of entries a hook may address: the count, at most the 255 that the
// one-byte index reaches, never below 0.
int addressableCount(store::Table table);
// Raw count as the store gives it (may be 0 or negative on a failed read).
inline int rawCount(store::Table table) { return readInt(table.count); }

// Reads entry index (1-based) into record; false when the store fails it or
// the index cannot be carried in one byte. A read that succeeds writes the
// whole record (every record type is exactly its table's record length), so
// the record is not cleared first; after a failed read its bytes mean
// nothing and no caller looks at them. List hooks and schedule edits read
// every entry of a table, and a clear before each copy cost as much as the
// copy.
template <class Record>
bool readEntry(store::Table table, int index, Record &record) {
    if (index < 1 || index > store::kMaxIndex) return false;
    *reinterpret_cast<uint8_t *>(&record) = static_cast<uint8_t>(index);
    return apmib_get(table.entry(), &record) != 0;
}

// Adds a record the way every set hook does: first the delete with the same
// bytes (which removes an identical entry, if any), then the add.
template <class Record>
void addRecord(store::Table table, Record &record) {
    apmib_set(table.remove(), &record);
    apmib_set(table.add(), &record);
}

// ---- Texts ----------------------------------------------------------------

// Copies text into a fixed field of width bytes, cut to width-1 characters,
// always terminated; bytes after the text are left as they are.
void copyText(char *field, size_t width, const char *text);

// JSON string content: quote, backslash and control characters escaped, the
// rest as it is. Never cuts an escape in half; always terminated.
void escapeJson(const char *text, char *out, size_t size);
// Room for a field of n characters once escaped ("\u00XX" is 6 each).
constexpr size_t escapedSize(size_t n) { return n * 6 + 1; }

// Dotted IPv4 text of 4 network-order bytes, into a buffer of at least 16.
void ipv4Text(const uint8_t addr[4], char *out, size_t size);
// Parses dotted text the way the hooks store addresses; 0.0.0.0 when it does
// not parse.
void parseIpv4(const char *text, uint8_t out[4]);
bool isZeroIpv4(const uint8_t addr[4]);

// "TCP+UDP" for 3, "TCP" for 1, "UDP" for every other code.
const char *protocolName(int code);

// "%02X:%02X:%02X:%02X:%02X:%02X" of six bytes, into a buffer of at least 18.
void macText(const uint8_t mac[6], char *out, size_t size);

// The LAN address and netmask texts as the host gives them, each in a
// zero-filled 32-byte buffer and always terminated.
struct LanTexts {
    char ip[32];
    char netmask[32];
};
LanTexts readLan();

// The user's part of a filter rule's comment, ready for list text: the
// stored comment less its state character, read no further than the field's
// width (the store need not keep a NUL in it), JSON-escaped. An out of
// escapedSize(width) bytes holds any comment whole.
void listedComment(const char *field, size_t width, char *out, size_t size);

// ---- List text ------------------------------------------------------------

// A JSON array written by hand into 4096 bytes. Every append is bounded by
// the room left: a line that does not fit is cut, and once the buffer is
// full later appends add nothing (and format nothing).
class ListText {
public:
    static constexpr size_t kSize = 4096;

    ListText() : text_{}, length_(0) {}
    void append(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void dropLast();  // removes the last character, if any
    // No character fits any more: what a caller would format for an append
    // is wasted.
    bool full() const { return length_ + 1 >= kSize; }
    const char *text() const { return text_; }
    size_t length() const { return length_; }
    // Appends "]" and sends the text as the get reply; returns 0.
    int close(void *conn, void *replyTo);

private:
    char text_[kSize];
    size_t length_;
};

// Appends one line per addressable entry of the table, then closes and sends
// the list. An entry that cannot be read ends the listing at once: -1, and
// nothing is sent. Every entry is read even once the text is full, so a
// failed read is never hidden by the cut.
template <class Record>
int sendEntries(void *conn, void *replyTo, ListText &list, store::Table table,
                void (*appendLine)(ListText &list, int index, const Record &record)) {
    const int count = addressableCount(table);
    for (int index = 1; index <= count; ++index) {
        Record record;
        if (!readEntry(table, index, record)) return -1;
        if (!list.full()) appendLine(list, index, record);
    }
    return list.close(conn, replyTo);
}

// ---- cJSON replies --------------------------------------------------------

// Prints the tree, sends it, releases both; 0 on success, -1 (and no answer)
// when cJSON could not allocate the text. The text is printed into room
// taken once: sizeHint bytes (the expected length and some), or a buffer on
// the stack for a small reply (a hint of 0). A text that needs more is
// printed again the usual way, to the same bytes.
int sendJson(void *conn, void *replyTo, cJSON *root, size_t sizeHint = 0);

// Adds a member under a key that outlives the tree (a literal), without
// copying the key.
void putItem(cJSON *object, const char *literalKey, cJSON *item);
// A string item that points at text outliving the tree (a literal, or a
// table's constant word), without copying it.
cJSON *constantString(const char *literalText);

// ---- Set acknowledgement, commit, reloads ---------------------------------

inline constexpr const char *kAckFirst = "0";
inline constexpr const char *kAckSecond = "reserv";

int acknowledge(void *conn, void *replyTo, const char *first = kAckFirst);
void commit();
void reloadFirewall();
// Forks a child that sleeps the delay, reloads the firewall and ends; the
// parent returns at once and neither waits for nor reaps it.
void deferReload(unsigned seconds);

// How a changing hook ends: after the commit, reload before the answer,
// reload in a child some seconds after it, or no reload at all.
struct Reload {
    int delaySeconds;  // < 0: none; 0: before the reply; > 0: deferred
};
inline constexpr Reload kReloadNone{-1};
inline constexpr Reload kReloadBefore{0};
constexpr Reload reloadAfter(int seconds) { return Reload{seconds}; }

// Commit, reload and acknowledge in the order the reload asks for. Returns
// what the acknowledgement returned.
int finish(void *conn, void *replyTo, Reload reload, const char *first = kAckFirst);

// ---- Marker deletion and switch-or-add -------------------------------------

// True when the request carries the marker field "delRule<number>", whatever
// its value.
bool markerPresent(void *request, int number);

// Deletes every entry whose marker field is present, highest index first, so
// lower indices stay valid. A marker whose entry cannot be read is skipped.
// onDeleted, when given, sees each deleted record as it was read.
template <class Record>
void deleteMarked(void *request, store::Table table, void (*onDeleted)(const Record &) = nullptr) {
    for (int index = addressableCount(table); index >= 1; --index) {
        if (!markerPresent(request, index - 1)) continue;
        Record record;
        if (!readEntry(table, index, record)) continue;
        apmib_set(table.remove(), &record);
        if (onDeleted) onDeleted(record);
    }
}

// The switch half of switch-or-add: when "addEffect" is nonzero, stores
// "enable" under switchId and returns true; otherwise returns false and the
// caller adds its record.
bool storeSwitchIf(const char *addEffect, const char *enable, int switchId);

}  // namespace frame
