/*
 * Replaces the configuration as a whole and handles the texts that describe a version. A revert
 * stages a kept version, while an import becomes an image whose differences are staged; both then
 * meet in commitAndApply. The version number is read before staging, so that comparing it after
 * the commit tells whether anything changed and needs applying.
 */
#include "daemon/operations/versions.h"

#include "daemon/operations/apply.h"
#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "store/apmib_store.h"
#include "store/versions.h"

namespace webcfgd {
namespace {

constexpr size_t kSummaryItems = 2;

// Commits what is staged under origin; applies when a version was made.
ChangeOutcome commitAndApply(const char *origin, unsigned before, unsigned &newVersion, std::string &why) {
    // The origin is set just for this commit and cleared whether or not it succeeds, so that a
    // later commit does not inherit it.
    apmib_set_origin(origin);
    const bool committed = apmib_update_web(store::kCommitWeb) == 1;
    apmib_set_origin(nullptr);
    if (!committed) {
        why = std::string("the store did not commit: ") + apmib_last_error();
        return ChangeOutcome::StoreFailed;
    }
    newVersion = apmib_version();
    // An unchanged number means the commit made no version, so nothing is applied. Done speaks for
    // the commit; the result of the apply is not passed on.
    if (newVersion != before) applyCommitted();
    return ChangeOutcome::Done;
}

}  // namespace

ChangeOutcome revertTo(unsigned n, const char *origin, unsigned &newVersion, std::string &why) {
    const unsigned before = apmib_version();
    bool kept = false;
    for (const apmib::VersionInfo &v : apmib::versions()) kept = kept || v.number == n;
    if (!kept) {
        why = "version " + std::to_string(n) + " is not in the history";
        return ChangeOutcome::NotKept;
    }
    if (!apmib::stageVersion(n, why)) return ChangeOutcome::StoreFailed;
    return commitAndApply(origin, before, newVersion, why);
}

ChangeOutcome importDocument(const cJSON *document, unsigned &newVersion, std::vector<config::ItemError> &errors,
                             std::string &why, const char *origin) {
    apmib::StoreImage target;
    // Bad items end the import before anything is staged.
    if (!config::imageOf(document, target, errors)) return ChangeOutcome::Refused;
    return writeImage(target, origin, newVersion, why);
}

ChangeOutcome writeImage(const apmib::StoreImage &target, const char *origin, unsigned &newVersion,
                         std::string &why) {
    const unsigned before = apmib_version();
    if (!config::writeDifferences(target, why)) return ChangeOutcome::StoreFailed;
    return commitAndApply(origin, before, newVersion, why);
}

std::string tokenAuthor(const std::string &tokenName) {
    std::string by = tokenName;
    by += " (token)";
    return by;
}

std::string originText(const char *how, const std::string &by) {
    std::string text = how;
    if (!by.empty()) {
        text += '@';
        text += by;
    }
    return text;
}

Origin readOrigin(const std::string &stored) {
    const size_t at = stored.find('@');
    // Splitting at the first '@' lets the author contain one: "import@a@b (token)" gives "import"
    // and "a@b (token)".
    if (at != std::string::npos) return {stored.substr(0, at), stored.substr(at + 1)};
    // These two name themselves as author; a bare "revert" gets an empty one.
    const bool ownWords = stored == "rollback" || stored == "factory settings";
    return {stored, ownWords ? stored : std::string()};
}

std::string summaryLine(const std::vector<std::string> &changes) {
    if (changes.empty()) return "no change in the configuration";
    std::string line;
    for (size_t i = 0; i < changes.size() && i < kSummaryItems; ++i) line += (i ? "; " : "") + changes[i];
    // Five changes give the first two, then "; and 3 more".
    if (changes.size() > kSummaryItems) line += "; and " + std::to_string(changes.size() - kSummaryItems) + " more";
    return line;
}

}  // namespace webcfgd
