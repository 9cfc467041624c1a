// Small durable notes of the daemon's own beside the configuration (the
// safe window): not part of any version, the history or the configuration
// document. A note written in a transaction that also restores a version
// is committed with it, or not at all.
#pragma once

#include <string>

namespace apmib {

// The note's text as last committed or written in this process's open
// transaction; false when there is none.
bool readNote(const char *name, std::string &text);

// Writes the note into the open write transaction (opening one); an empty
// text removes it. The caller commits it with apmib_update_web(4). False,
// with why, when the store cannot be written.
bool writeNote(const char *name, const std::string &text, std::string &why);

}  // namespace apmib
