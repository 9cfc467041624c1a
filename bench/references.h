// What a get hook's reply costs to write and nothing else: the same bytes
// from data already in memory. A list text is written with the hook's
// bounded writer (frame::ListText) and stops once full; a cJSON reply is a
// ready tree printed into a buffer taken once. A hook's time over its
// reference's is what the hook adds: store reads, building its reply,
// request and reply handling.
#pragma once

#include <memory>
#include <string>

namespace benchref {

class Reference {
public:
    virtual ~Reference() = default;
    // Builds the reply; the text stays valid until the next call.
    virtual const char *produce() = 0;
};

// The reference for a get hook, its data taken from the open store (list
// text) or from the hook's reply (cJSON, parsed once); nullptr when the
// reply is neither a known list text nor JSON.
std::unique_ptr<Reference> referenceFor(const std::string &hook, const std::string &reply);

}  // namespace benchref
