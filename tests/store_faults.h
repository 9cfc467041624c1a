// Store faults for the tests: the test binary interposes the store's
// apmib_get and apmib_set (the module's calls resolve to the executable's
// definitions first), so a test can make one read fail, answer a value of
// its choosing, and see the order of the store calls. Unarmed, both pass
// straight through to the store.
#pragma once

#include <string>

namespace store_faults {

// Reads of id fail; for an entry ID only the read of index firstByte (the
// buffer's first byte), for any ID every read when firstByte is -1.
void failRead(int id, int firstByte);
// Every read of id answers value as an int.
void fakeRead(int id, int value);
// From now on, every entry read and every table change is noted as
// "get <id>:<first byte> " or "set <id>:<first byte> ".
void startLog();
std::string calls();
// Disarms everything and drops the log; fixtures call it in TearDown.
void reset();

}  // namespace store_faults
