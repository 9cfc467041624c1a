/*
 * Moves the whole configuration between the store and a JSON text for the command line. Export
 * copies the store into an image, builds the document from it and prints that to a stream. Import
 * parses the text, hands the document to importDocument and then reads the apply status to learn
 * how the new version fared. Both keep their store calls between apmib_request_begin and
 * apmib_request_end, and turn each failure into an exit status.
 */
#include "daemon/config_file.h"

#include "config/apply_status.h"
#include "config/document.h"
#include "daemon/operations/state_dir.h"
#include "daemon/operations/versions.h"
#include "store/apmib_store.h"
#include "store/versions.h"

#include <cstdio>
#include <cstdlib>

namespace webcfgd {
namespace {

// Hands the status back so that a caller can report and return in one statement. It writes to
// stderr because stdout may be carrying the exported document.
int failure(int status, const std::string &message) {
    std::fprintf(stderr, "webcfgd: %s\n", message.c_str());
    return status;
}

}  // namespace

int exportConfiguration(std::FILE *out, const std::string &file) {
    apmib::StoreImage image;
    unsigned version = 0;
    std::string why;
    apmib_request_begin();
    const bool ok = apmib::snapshot(image, version, why);
    apmib_request_end();
    std::string body;
    if (ok) {
        cJSON *document = config::documentOf(image);
        char *text = cJSON_Print(document);
        cJSON_Delete(document);
        if (text) body = std::string(text) + "\n";
        std::free(text);
    }
    const bool written = !body.empty() && std::fwrite(body.data(), 1, body.size(), out) == body.size();
    // Closed or flushed on every path, before any return, because buffered output may fail only
    // here.
    const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    if (!ok) return failure(2, "cannot read the store: " + why);
    if (body.empty()) return failure(2, "cannot print the configuration");
    if (!written || !closed) return failure(2, "cannot write " + file);
    std::fprintf(stderr, "webcfgd: version %u exported to %s\n", version, file.c_str());
    return 0;
}

int importConfiguration(const std::string &text, const std::string &file) {
    cJSON *document = cJSON_Parse(text.c_str());
    if (!document) return failure(1, file + " is not JSON");
    // cJSON keeps strings as C strings, where a NUL would cut a value short unnoticed, so the raw
    // text is examined and not the parsed tree.
    if (const std::string at = config::nulStringPath(text); !at.empty()) {
        cJSON_Delete(document);
        return failure(1, at + ": holds a NUL character; " + file + " refused, nothing written");
    }
    std::vector<config::ItemError> errors;
    unsigned version = 0;
    std::string why;
    apmib_request_begin();
    // Read inside the same request as the import, so that an equal version afterwards means this
    // import stored nothing.
    const unsigned before = apmib_version();
    const ChangeOutcome outcome =
        importDocument(document, version, errors, why, originText("import", kCommandLineAuthor).c_str());
    apmib_request_end();
    cJSON_Delete(document);
    if (outcome == ChangeOutcome::Refused) {
        for (const config::ItemError &e : errors) std::fprintf(stderr, "%s: %s\n", e.pointer.c_str(), e.error.c_str());
        return failure(1, file + " refused, nothing written");
    }
    if (outcome != ChangeOutcome::Done) return failure(2, why);
    if (version == before) {
        std::fprintf(stderr, "webcfgd: %s equals version %u, nothing written\n", file.c_str(), version);
        return 0;
    }
    const char *store = std::getenv("APMIB_STORE");
    config::ApplyStatus status;
    const std::string statusFile =
        inFolder(parentFolder(store ? store : ""), config::kApplyStatusFile);
    std::fprintf(stderr, "webcfgd: %s imported as version %u\n", file.c_str(), version);
    // A refusal counts only when it is about this version: one left over from version 7 does not
    // fail an import that made version 8.
    if (config::readApplyStatus(statusFile, status) && status.result == "refused" && status.rendered == version)
        return failure(3, "could not apply: " + status.message);
    return 0;
}

}  // namespace webcfgd
