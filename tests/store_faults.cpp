/*
 * Defines apmib_get and apmib_set in front of the store's own and forwards to those through dlsym.
 * A test sets the shared state with failRead, fakeRead or startLog; apmib_get then checks each
 * read against the armed fault, while apmib_set only logs and forwards. One fault is held at a
 * time, so arming another replaces it, and it stays armed until reset.
 */
#include "tests/store_faults.h"

#include <dlfcn.h>

#include <cstring>

namespace store_faults {
namespace {

struct Fault {
    int id = 0;          // 0: none armed
    int firstByte = -1;  // for entry reads the index; -1: every read of id
    bool fake = false;   // answer value instead of failing
    int value = 0;
};
Fault gFault;
std::string gCalls;
bool gLogging = false;

using StoreCall = int (*)(int, void *);
// RTLD_NEXT searches the objects after this one; a plain lookup could find the wrapper itself and
// recurse.
StoreCall next(const char *name) { return reinterpret_cast<StoreCall>(dlsym(RTLD_NEXT, name)); }

bool hits(int id, const void *buf) {
    return gFault.id != 0 && gFault.id == id && buf &&
           (gFault.firstByte < 0 || *static_cast<const unsigned char *>(buf) == gFault.firstByte);
}

void note(const char *what, int id, const void *buf) {
    if (!gLogging || !buf) return;
    gCalls += std::string(what) + " " + std::to_string(id) + ":" +
              std::to_string(*static_cast<const unsigned char *>(buf)) + " ";
}

// Entry reads carry 0x8000; adds, deletes and modifies 0x10000, 0x20000 and
// 0x120000.
constexpr int kEntryBit = 0x8000;
// The union of the three: 0x10000 | 0x20000 | 0x120000, so one mask test catches each kind of
// change.
constexpr int kChangeBits = 0x130000;

}  // namespace

void failRead(int id, int firstByte) { gFault = {id, firstByte, false, 0}; }
void fakeRead(int id, int value) { gFault = {id, -1, true, value}; }
void startLog() {
    gCalls.clear();
    gLogging = true;
}
std::string calls() { return gCalls; }
void reset() {
    gFault = {};
    gCalls.clear();
    gLogging = false;
}

}  // namespace store_faults

extern "C" int apmib_get(int id, void *buf) {
    using namespace store_faults;
    static const StoreCall real = next("apmib_get");
    // Noted before the fault is applied, so a read made to fail still appears in the log.
    if (id & kEntryBit) note("get", id, buf);
    if (hits(id, buf)) {
        // A failing read leaves buf as the caller filled it.
        if (!gFault.fake) return 0;
        std::memcpy(buf, &gFault.value, sizeof gFault.value);
        return 1;
    }
    return real(id, buf);
}

extern "C" int apmib_set(int id, void *buf) {
    using namespace store_faults;
    static const StoreCall real = next("apmib_set");
    if (id & kChangeBits) note("set", id, buf);
    return real(id, buf);
}
