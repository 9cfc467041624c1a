// Changing the configuration as a whole: back to a kept version, or to a
// configuration document; each as one new version, then applied once.
// Call inside HookRunner::exclusive (the store request of the hook job
// thread). Safe mode reverts with the origin "rollback" through here.
#pragma once

#include "config/document.h"

#include <string>
#include <vector>

namespace webcfgd {

enum class ChangeOutcome {
    Done,        // newVersion is the version now committed (the current one when nothing changed)
    NotKept,     // no such version in the history
    Refused,     // the document has bad items (errors)
    StoreFailed  // why
};

// Makes the content of version n the committed one, as a new version with
// origin ("revert", "rollback"), and applies it. applyMessage tells why an
// apply failed (the apply status file has the details).
ChangeOutcome revertTo(unsigned n, const char *origin, unsigned &newVersion, std::string &why);

// Checks document whole, writes it as one version with origin ("import",
// "factory settings") when good, and applies it when something changed.
ChangeOutcome importDocument(const cJSON *document, unsigned &newVersion, std::vector<config::ItemError> &errors,
                             std::string &why, const char *origin = "import");

// Writes every setting and table of target that differs from the store as
// one version with origin, and applies it when something changed.
ChangeOutcome writeImage(const apmib::StoreImage &target, const char *origin, unsigned &newVersion, std::string &why);

// Who made a version is kept in its origin after an '@': "<how>@<by>", how
// being a hook's name, "revert", "import" or "api", by one of the authors
// below. Versions kept before authors were recorded have the how alone;
// "rollback" and "factory settings" never have an author.
inline constexpr const char *kSessionAuthor = "admin (browser)";
inline constexpr const char *kCommandLineAuthor = "command line";
std::string tokenAuthor(const std::string &tokenName);
std::string originText(const char *how, const std::string &by);
struct Origin {
    std::string how;  // what the API calls origin
    std::string by;   // who, in the administrator's words; "" when not kept
};
Origin readOrigin(const std::string &stored);

// The summary of a version's changes in one line: the first few, then how
// many more.
std::string summaryLine(const std::vector<std::string> &changes);

}  // namespace webcfgd
