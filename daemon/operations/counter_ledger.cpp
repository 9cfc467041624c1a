/*
 * Turns the raw counts the kernel gives for each rule into reported totals and a history by minute
 * and hour, and saves and restores both. An observation works out what each listed rule gained
 * since the last one and records it in that rule's Series. Totals are the raw count less a
 * baseline, so a reset, or a kernel count that starts over, moves the baseline only. The history
 * sits in rings addressed by absolute time: the newest minute and hour are held exactly, the older
 * points packed into 16 bits. Nothing here locks, so calls must come one at a time.
 */
#include "daemon/operations/counter_ledger.h"

#include "daemon/api/utc_time.h"
#include "daemon/operations/nft_counters.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace webcfgd {

namespace {

constexpr int64_t kKeepGone = 30 * 24 * 3600;  // a rule out of force this long has no history left
// Counts below this leave the top bit of the 16 clear, which is how unpackCount() tells an exact
// count from a packed one.
constexpr uint64_t kExactBelow = 1u << 15;
constexpr unsigned kMantissaBits = 10;
constexpr unsigned kShiftBase = 5;  // (1024 | m) << 5 is 32768, the first count not held exactly

// Rounds down on both sides of 0, where plain division would round towards it: -1 falls in minute
// -1, not in minute 0.
int64_t minuteOf(int64_t t) { return t >= 0 ? t / 60 : (t - 59) / 60; }
int64_t hourOfMinute(int64_t m) { return m >= 0 ? m / 60 : (m - 59) / 60; }
// A minute's place in the ring follows from its absolute number, so no head index is kept: minute
// 1445 takes the slot minute 5 had. The number must not be negative, as % keeps the sign.
size_t minuteSlot(int64_t m) { return static_cast<size_t>(m % CountLedger::kMinutePoints); }
size_t hourSlot(int64_t h) { return static_cast<size_t>(h % CountLedger::kHourPoints); }

bool parseUtc(const char *text, int64_t &out) {
    std::tm tm{};
    char zone = 0;
    int end = 0;
    // %n is not among the 7 conversions counted; it stores how far the scan came, so that text
    // left over after the Z is refused.
    if (!text || std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                             &tm.tm_min, &tm.tm_sec, &zone, &end) != 7 ||
        zone != 'Z' || text[end] != '\0')
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    out = static_cast<int64_t>(timegm(&tm));
    return true;
}

// Integers written whole: cJSON's numbers are doubles, which round above 2^53.
void addInteger(cJSON *object, const char *name, long long value) {
    cJSON_AddItemToObject(object, name, cJSON_CreateRaw(std::to_string(value).c_str()));
}
void addCount(cJSON *object, const char *name, uint64_t value) {
    cJSON_AddItemToObject(object, name, cJSON_CreateRaw(std::to_string(value).c_str()));
}

bool number(const cJSON *object, const char *name, double &out) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item)) return false;
    out = item->valuedouble;
    return true;
}

// The history file: little-endian fields, whatever the machine.
void put(std::string &out, uint64_t value, int bytes) {
    // Lowest byte first: 0x1234 in 2 bytes goes out as 0x34, 0x12. A negative number cast to
    // unsigned survives the round trip in 8 bytes, so -1 is eight bytes of 0xff.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Reads back what put() wrote. Once a read comes up short, ok stays false even if a smaller one
// succeeds later, so a caller may take many fields and check once at the end.
struct Cursor {
    std::string_view data;
    size_t at = 0;
    bool ok = true;
    uint64_t take(int bytes) {
        // at never passes the end of the data, so the subtraction cannot wrap.
        if (data.size() - at < static_cast<size_t>(bytes)) {
            ok = false;
            return 0;
        }
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
        at += static_cast<size_t>(bytes);
        return value;
    }
};

constexpr char kHistoryMagic[] = "WCH1";

// Point i is bit i % 8 of byte i / 8: slot 10 is bit 2 of byte 1.
bool bit(const uint8_t *bits, size_t i) { return (bits[i / 8] >> (i % 8)) & 1; }
void setBit(uint8_t *bits, size_t i, bool on) {
    bits[i / 8] = static_cast<uint8_t>(on ? bits[i / 8] | (1u << (i % 8)) : bits[i / 8] & ~(1u << (i % 8)));
}

}  // namespace

// Keeps the top 11 bits of a large count, of which the leading 1 is implied and not stored. 100000
// is 17 bits wide, so shift is 6 and the mantissa (100000 + 32) >> 6 = 1563; exponent 1 and the
// low bits 539 are stored, and unpackCount() gives 1563 << 6 = 100032.
uint16_t packCount(uint64_t count) {
    if (count < kExactBelow) return static_cast<uint16_t>(count);
    unsigned width = 64 - static_cast<unsigned>(__builtin_clzll(count));
    unsigned shift = width - (kMantissaBits + 1);
    uint64_t mantissa = (count + (uint64_t{1} << (shift - 1))) >> shift;  // to the nearest
    // Rounding up can carry into a twelfth bit: 65535 becomes 2048 at shift 5, which is then held
    // as 1024 at shift 6, that is 65536.
    if (mantissa >> (kMantissaBits + 1)) {
        mantissa >>= 1;
        ++shift;
    }
    const unsigned exponent = shift - kShiftBase;
    // The exponent has 5 bits. Counts so near 2^64 that the rounding above wraps also end here,
    // since their shift is 53 before any carry.
    if (exponent > 31) return 0xffff;  // the largest held
    return static_cast<uint16_t>(0x8000 | exponent << kMantissaBits | (mantissa & ((1u << kMantissaBits) - 1)));
}

// The inverse of packCount(), giving the rounded value: the implied leading 1 is put back before
// shifting.
uint64_t unpackCount(uint16_t packed) {
    if (!(packed & 0x8000)) return packed;
    const unsigned exponent = (packed >> kMantissaBits) & 31;
    const uint64_t mantissa = (1u << kMantissaBits) | (packed & ((1u << kMantissaBits) - 1));
    return mantissa << (exponent + kShiftBase);
}

// All that is kept of one rule. It outlives the rule's stay in the ruleset, so that a rule that
// comes back goes on with its count and history until observe() drops it.
struct CountLedger::Series {
    std::string table;
    // The counts as the kernel last gave them, and what the reported ones
    // are measured from; a baseline may be below 0 (see observe()).
    bool haveRaw = false;
    // Means something only once haveRaw is set; a rule known from the history file alone has no
    // raw count to measure growth from.
    uint64_t rawPackets = 0, rawBytes = 0;
    int64_t basePackets = 0, baseBytes = 0;
    int64_t created = 0;
    bool inForce = false;
    int64_t goneSince = 0;  // when it left the ruleset, while out of force

    // The history. The newest minute and hour are also held exactly, as
    // they may still grow; the points before them are packed.
    int64_t firstMinute = -1, lastMinute = -1;
    // Sums for the newest minute and the newest hour. The minute's is also packed into its slot at
    // each record(), the hour's only when the hour closes.
    uint64_t minutePackets = 0, minuteBytes = 0, hourPackets = 0, hourBytes = 0;
    bool hourReset = false;
    uint16_t minutes[kMinutePoints][2] = {};
    uint16_t hours[kHourPoints][2] = {};
    // A bit a point: a reset happened within it.
    uint8_t minuteResets[kMinutePoints / 8] = {};
    uint8_t hourResets[kHourPoints / 8] = {};

    // Moves the newest point on to a later minute, emptying the slots in between, which still hold
    // what was there a ring ago. Call it only with a minute after lastMinute. From minute 125 to
    // 182, minutes 126 to 182 are cleared and hour 2 is packed away as hour 3 begins.
    void advance(int64_t minute) {
        const int64_t from = lastMinute;
        // One full turn of the ring clears every slot, so a longer gap, as after days of being
        // off, needs no more steps.
        for (int64_t k = from + 1; k <= minute && k - from <= kMinutePoints; ++k) {
            minutes[minuteSlot(k)][0] = minutes[minuteSlot(k)][1] = 0;
            setBit(minuteResets, minuteSlot(k), false);
        }
        const int64_t hourFrom = hourOfMinute(from), hourTo = hourOfMinute(minute);
        if (hourTo > hourFrom) {
            // The closing hour must be packed before its sums are cleared below. The slot of the
            // new hour is left as it is: history() reads the newest hour from the sums, and the
            // slot is overwritten when that hour closes.
            hours[hourSlot(hourFrom)][0] = packCount(hourPackets);
            hours[hourSlot(hourFrom)][1] = packCount(hourBytes);
            setBit(hourResets, hourSlot(hourFrom), hourReset);
            // After a gap of more than 720 hours this also clears the slot just packed, rightly,
            // as that hour is then out of the ring's reach.
            for (int64_t h = hourFrom + 1; h < hourTo && h - hourFrom <= kHourPoints; ++h) {
                hours[hourSlot(h)][0] = hours[hourSlot(h)][1] = 0;
                setBit(hourResets, hourSlot(h), false);
            }
            hourPackets = hourBytes = 0;
            hourReset = false;
        }
        minutePackets = minuteBytes = 0;
        lastMinute = minute;
    }

    // Counts what grew (and a reset) into the point of the given minute; a
    // minute before the newest (the clock stepped back) counts into the
    // newest.
    void record(int64_t minute, uint64_t packets, uint64_t bytes, bool reset) {
        // The very first record only sets the start; there is nothing older to clear, as the
        // arrays begin zeroed.
        if (lastMinute < 0) {
            lastMinute = minute;
            if (firstMinute < 0) firstMinute = minute;
        } else if (minute > lastMinute) {
            advance(minute);
        }
        minutePackets += packets;
        minuteBytes += bytes;
        hourPackets += packets;
        hourBytes += bytes;
        // Packed anew from the exact sum each time. Adding to the packed value instead would pile
        // up a rounding error with every sample.
        const size_t slot = minuteSlot(lastMinute);
        minutes[slot][0] = packCount(minutePackets);
        minutes[slot][1] = packCount(minuteBytes);
        if (reset) {
            setBit(minuteResets, slot, true);
            hourReset = true;
        }
    }

    RuleTotals totals(const std::string &id) const {
        RuleTotals t;
        t.id = id;
        t.table = table;
        // The sum is signed because the baseline may be negative: raw 20 with baseline -500 is
        // reported as 520.
        t.packets = static_cast<uint64_t>(static_cast<int64_t>(rawPackets) - basePackets);
        t.bytes = static_cast<uint64_t>(static_cast<int64_t>(rawBytes) - baseBytes);
        t.created = created;
        return t;
    }
};

CountLedger::CountLedger() = default;
CountLedger::~CountLedger() = default;

// Null when the rule is not held. The map owns the Series, so the pointer is good only until that
// entry is erased.
CountLedger::Series *CountLedger::find(std::string_view id) const {
    const auto it = series_.find(id);
    return it == series_.end() ? nullptr : it->second.get();
}

// A rule beyond the bound takes the place of the one out of force the
// longest; while all are in force, it is not kept.
CountLedger::Series *CountLedger::add(const std::string &id, int64_t now) {
    if (series_.size() >= kMaxSeries) {
        auto oldest = series_.end();
        for (auto it = series_.begin(); it != series_.end(); ++it)
            if (!it->second->inForce && (oldest == series_.end() || it->second->goneSince < oldest->second->goneSince))
                oldest = it;
        if (oldest == series_.end()) return nullptr;
        series_.erase(oldest);
    }
    auto made = std::make_unique<Series>();
    made->created = now;
    Series *s = made.get();
    // The id must not be in the map yet, which callers make sure of with find(): emplace would
    // keep the old entry and destroy the new Series that s points to.
    series_.emplace(id, std::move(made));
    return s;
}

// Every rule is first taken to be out of force, and those listed are put back one by one; whatever
// is still out at the end has left the ruleset.
void CountLedger::observe(const std::vector<RawRuleCount> &raw, int64_t now) {
    for (auto &[id, s] : series_) s->inForce = false;
    const int64_t minute = minuteOf(now);
    for (const RawRuleCount &r : raw) {
        Series *s = find(r.id);
        // Null from add() means the ledger is full and no place could be freed; the rule then goes
        // uncounted in this round and is tried again at the next.
        if (!s && !(s = add(r.id, now))) continue;
        if (!r.table.empty()) s->table = r.table;
        uint64_t packets = 0, bytes = 0;
        if (!s->haveRaw) {
            // What it counted before the daemon first saw it is in its
            // count, not in its history.
            s->created = now;
            s->haveRaw = true;
            changed_ = true;
        } else if (r.packets < s->rawPackets || r.bytes < s->rawBytes) {
            // The kernel counts the rule from 0 again: a ruleset loaded
            // without carrying the counts, a boot without the saved ones.
            // All it holds is new, and the baseline moves down by what the
            // kernel had before, so that the reported count goes on from
            // where it was rather than falling (below 0, measured from the
            // old baseline).
            s->basePackets -= static_cast<int64_t>(s->rawPackets);
            s->baseBytes -= static_cast<int64_t>(s->rawBytes);
            // With 900 held, a baseline of 100 and 50 in this listing, the baseline becomes -800:
            // the reported count goes on from 800 to 850 and the history gains 50.
            packets = r.packets;
            bytes = r.bytes;
        } else {
            packets = r.packets - s->rawPackets;
            bytes = r.bytes - s->rawBytes;
        }
        s->rawPackets = r.packets;
        s->rawBytes = r.bytes;
        s->inForce = true;
        s->goneSince = 0;
        // Called even when nothing grew, so that the newest minute moves on and the slots passed
        // over are cleared. A kernel count that starts over is not marked as a reset; only reset()
        // sets that mark.
        s->record(minute, packets, bytes, false);
        if (packets || bytes) changed_ = true;
    }
    for (auto it = series_.begin(); it != series_.end();) {
        Series &s = *it->second;
        // goneSince is set once, at the first observation without the rule; a time already there,
        // as from a loaded file, is kept so that the 30 days run on across restarts.
        if (!s.inForce && !s.goneSince) {
            s.goneSince = now;
            changed_ = true;
        }
        if (!s.inForce && now - s.goneSince > kKeepGone) {
            it = series_.erase(it);
            changed_ = true;
        } else {
            ++it;
        }
    }
}

// Sets the baseline to the raw count last observed, so the caller should observe first, or growth
// since then shows up right after the reset. The history keeps its points and only gains a mark in
// the current minute.
bool CountLedger::reset(std::string_view id, int64_t now) {
    Series *s = find(id);
    if (!s || !s->inForce) return false;
    s->basePackets = static_cast<int64_t>(s->rawPackets);
    s->baseBytes = static_cast<int64_t>(s->rawBytes);
    s->created = now;
    s->record(minuteOf(now), 0, 0, true);
    changed_ = true;
    return true;
}

void CountLedger::resetAll(int64_t now) {
    // reset() changes the Series but not the map, so the loop may go on over it.
    for (auto &[id, s] : series_)
        if (s->inForce) reset(id, now);
}

std::vector<RuleTotals> CountLedger::totals() const {
    std::vector<RuleTotals> out;
    for (const auto &[id, s] : series_)
        if (s->inForce) out.push_back(s->totals(id));
    return out;
}

bool CountLedger::known(std::string_view id) const { return find(id) != nullptr; }

// Gives one point for each minute or hour from the start of the range to now, with none before the
// rule was first recorded. Points later than the last record, or out of the ring's reach, are
// zeros, so the series has no gaps. True with no points means the rule is held but nothing was
// recorded yet.
bool CountLedger::history(std::string_view id, unsigned minutes, int64_t now, std::vector<HistoryPoint> &points,
                          std::string &table) const {
    points.clear();
    const Series *s = find(id);
    if (!s) return false;
    table = s->table;
    if (s->firstMinute < 0 || minutes == 0) return true;
    const int64_t nowMinute = minuteOf(now);
    if (minutes <= static_cast<unsigned>(kMinutePoints)) {
        // The current minute counts as one of those asked for: 60 minutes at minute 1000 are 941
        // to 1000.
        int64_t from = nowMinute - static_cast<int64_t>(minutes) + 1;
        if (from < s->firstMinute) from = s->firstMinute;
        for (int64_t k = from; k <= nowMinute; ++k) {
            HistoryPoint p;
            p.t = k * 60;
            // The newest minute comes from the exact sums; an older one is unpacked only if it
            // lies in the last 1440, as beyond that its slot belongs to a later minute.
            if (k == s->lastMinute) {
                p.packets = s->minutePackets;
                p.bytes = s->minuteBytes;
            } else if (k < s->lastMinute && k > s->lastMinute - kMinutePoints) {
                p.packets = unpackCount(s->minutes[minuteSlot(k)][0]);
                p.bytes = unpackCount(s->minutes[minuteSlot(k)][1]);
            }
            p.reset = k <= s->lastMinute && k > s->lastMinute - kMinutePoints && bit(s->minuteResets, minuteSlot(k));
            points.push_back(p);
        }
        return true;
    }
    if (minutes > kMaxMinutes) minutes = kMaxMinutes;
    const int64_t nowHour = hourOfMinute(nowMinute), lastHour = hourOfMinute(s->lastMinute);
    // Part of an hour counts as a whole one: 1441 minutes give 25 hours, the current one included.
    int64_t from = nowHour - static_cast<int64_t>((minutes + 59) / 60) + 1;
    if (from < hourOfMinute(s->firstMinute)) from = hourOfMinute(s->firstMinute);
    for (int64_t h = from; h <= nowHour; ++h) {
        HistoryPoint p;
        p.t = h * 3600;
        if (h == lastHour) {
            p.packets = s->hourPackets;
            p.bytes = s->hourBytes;
            p.reset = s->hourReset;
        } else if (h < lastHour && h > lastHour - kHourPoints) {
            p.packets = unpackCount(s->hours[hourSlot(h)][0]);
            p.bytes = unpackCount(s->hours[hourSlot(h)][1]);
            p.reset = bit(s->hourResets, hourSlot(h));
        }
        points.push_back(p);
    }
    return true;
}

std::string CountLedger::countsFile(int64_t now) {
    cJSON *root = cJSON_CreateObject();
    addInteger(root, "version", 1);
    cJSON_AddStringToObject(root, "written", utcText(static_cast<std::time_t>(now)).c_str());
    cJSON *rules = cJSON_AddObjectToObject(root, "rules");
    for (const auto &[id, s] : series_) {
        // A rule known only from the history file has no raw count, and writing zeros for it would
        // make its next observation look like growth.
        if (!s->haveRaw) continue;
        cJSON *rule = cJSON_AddObjectToObject(rules, id.c_str());
        cJSON_AddStringToObject(rule, "table", s->table.c_str());
        addCount(rule, "packets", s->rawPackets);
        addCount(rule, "bytes", s->rawBytes);
        addInteger(rule, "baselinePackets", s->basePackets);
        addInteger(rule, "baselineBytes", s->baseBytes);
        cJSON_AddStringToObject(rule, "created", utcText(static_cast<std::time_t>(s->created)).c_str());
        cJSON_AddBoolToObject(rule, "inForce", s->inForce);
    }
    char *text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "";
    std::free(text);
    cJSON_Delete(root);
    // Cleared here and not in historyFile(), so making the history file alone leaves changed() as
    // it was.
    changed_ = false;
    return out;
}

// Restores the raw counts and baselines, so that the next observe() goes on from them: what the
// kernel counted while the daemon was down becomes growth, and a lower count is taken as a fresh
// start.
bool CountLedger::loadCounts(std::string_view text, std::string &why) {
    std::unique_ptr<cJSON, void (*)(cJSON *)> root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    double version = 0;
    if (!root || !number(root.get(), "version", version) || version != 1) {
        why = "not a counts file of version 1";
        return false;
    }
    int64_t written = 0;
    const cJSON *writtenItem = cJSON_GetObjectItemCaseSensitive(root.get(), "written");
    if (!parseUtc(cJSON_IsString(writtenItem) ? writtenItem->valuestring : nullptr, written)) {
        why = "no time it was written";
        return false;
    }
    const cJSON *rule = nullptr;
    cJSON_ArrayForEach(rule, cJSON_GetObjectItemCaseSensitive(root.get(), "rules")) {
        const std::string id = rule->string ? rule->string : "";
        double packets = -1, bytes = -1, basePackets = 0, baseBytes = 0;
        int64_t created = 0;
        const cJSON *createdItem = cJSON_GetObjectItemCaseSensitive(rule, "created");
        // Each rule is checked whole before its Series is touched, so a bad entry ends the load
        // without being half taken in.
        if (identityIn(id) != id || !number(rule, "packets", packets) || !number(rule, "bytes", bytes) ||
            packets < 0 || bytes < 0 || !number(rule, "baselinePackets", basePackets) ||
            !number(rule, "baselineBytes", baseBytes) ||
            !parseUtc(cJSON_IsString(createdItem) ? createdItem->valuestring : nullptr, created)) {
            why = "rule " + id.substr(0, 16) + ": not the counts of a rule";
            return false;
        }
        Series *s = find(id);
        if (!s && !(s = add(id, created))) continue;
        const cJSON *table = cJSON_GetObjectItemCaseSensitive(rule, "table");
        if (cJSON_IsString(table)) s->table = table->valuestring;
        s->haveRaw = true;
        s->rawPackets = static_cast<uint64_t>(packets);
        s->rawBytes = static_cast<uint64_t>(bytes);
        s->basePackets = static_cast<int64_t>(basePackets);
        s->baseBytes = static_cast<int64_t>(baseBytes);
        s->created = created;
        s->inForce = false;
        // No loaded rule is in force until observe() lists it. One that left the ruleset while the
        // daemon was down is thus aged from when the file was written, not from now.
        s->goneSince = written;
    }
    return true;
}

// Writes the records one after another with no field names or sizes but the table's, so the order
// and widths here must match loadHistory() exactly. One record is 8976 bytes plus the table name:
// 66 of fixed fields and 8910 of points and reset bits.
std::string CountLedger::historyFile() {
    std::string out(kHistoryMagic, 4);
    put(out, series_.size(), 4);
    for (const auto &[id, s] : series_) {
        out.append(id, 0, 16);
        // The id takes exactly 16 bytes, cut or padded, as the reader steps over it by that
        // number. The table name is capped at 255 because its length goes in one byte.
        out.append(16 - std::min<size_t>(id.size(), 16), '\0');
        const size_t tableSize = std::min<size_t>(s->table.size(), 255);
        put(out, tableSize, 1);
        out.append(s->table, 0, tableSize);
        put(out, static_cast<uint64_t>(s->firstMinute), 8);
        put(out, static_cast<uint64_t>(s->lastMinute), 8);
        for (uint64_t v : {s->minutePackets, s->minuteBytes, s->hourPackets, s->hourBytes}) put(out, v, 8);
        put(out, s->hourReset, 1);
        for (const auto &point : s->minutes) put(out, point[0], 2), put(out, point[1], 2);
        for (const auto &point : s->hours) put(out, point[0], 2), put(out, point[1], 2);
        out.append(reinterpret_cast<const char *>(s->minuteResets), sizeof s->minuteResets);
        out.append(reinterpret_cast<const char *>(s->hourResets), sizeof s->hourResets);
    }
    return out;
}

bool CountLedger::loadHistory(std::string_view bytes, std::string &why) {
    // Set ahead for every early return below, and cleared only at the end.
    why = "not a history file";
    if (bytes.substr(0, 4) != std::string_view(kHistoryMagic, 4)) return false;
    Cursor in{bytes, 4};
    const uint64_t count = in.take(4);
    // The count comes from the file and may be larger than what follows; the loop ends at the
    // first read that falls short.
    for (uint64_t n = 0; n < count && in.ok; ++n) {
        if (bytes.size() - in.at < 16) return false;
        const std::string id(bytes.substr(in.at, 16));
        in.at += 16;
        const size_t tableSize = static_cast<size_t>(in.take(1));
        if (!in.ok || bytes.size() - in.at < tableSize) return false;
        const std::string table(bytes.substr(in.at, tableSize));
        in.at += tableSize;
        // Read into a Series of its own first, so that a record cut off midway leaves the ledger's
        // copy untouched.
        auto loaded = std::make_unique<Series>();
        Series &s = *loaded;
        s.firstMinute = static_cast<int64_t>(in.take(8));
        s.lastMinute = static_cast<int64_t>(in.take(8));
        s.minutePackets = in.take(8);
        s.minuteBytes = in.take(8);
        s.hourPackets = in.take(8);
        s.hourBytes = in.take(8);
        s.hourReset = in.take(1) != 0;
        for (auto &point : s.minutes) point[0] = static_cast<uint16_t>(in.take(2)), point[1] = static_cast<uint16_t>(in.take(2));
        for (auto &point : s.hours) point[0] = static_cast<uint16_t>(in.take(2)), point[1] = static_cast<uint16_t>(in.take(2));
        for (uint8_t &byte : s.minuteResets) byte = static_cast<uint8_t>(in.take(1));
        for (uint8_t &byte : s.hourResets) byte = static_cast<uint8_t>(in.take(1));
        if (!in.ok || identityIn(id) != id) return false;
        Series *into = find(id);
        // A rule from the counts file is already there and only gains its history. For a new one
        // the start of its first minute stands in as the time its count began.
        if (!into && !(into = add(id, s.firstMinute * 60))) continue;
        if (into->table.empty()) into->table = table;
        into->firstMinute = s.firstMinute;
        into->lastMinute = s.lastMinute;
        into->minutePackets = s.minutePackets;
        into->minuteBytes = s.minuteBytes;
        into->hourPackets = s.hourPackets;
        into->hourBytes = s.hourBytes;
        into->hourReset = s.hourReset;
        std::memcpy(into->minutes, s.minutes, sizeof s.minutes);
        std::memcpy(into->hours, s.hours, sizeof s.hours);
        std::memcpy(into->minuteResets, s.minuteResets, sizeof s.minuteResets);
        std::memcpy(into->hourResets, s.hourResets, sizeof s.hourResets);
        // Without counts, the last recorded minute is the best sign of when the rule was last in
        // force; otherwise the time loadCounts() set stands.
        if (!into->haveRaw) into->goneSince = s.lastMinute * 60;
    }
    if (!in.ok) return false;
    why.clear();
    return true;
}

}  // namespace webcfgd
