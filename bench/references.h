// What a get hook's reply costs to write and nothing else: the same text
// built again from data already in memory, with the writer the hook uses
// (frame::ListText or cJSON). A hook's time over its reference's is what the
// hook adds: store reads, request and reply handling.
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
// text) or from the hook's reply (cJSON, rebuilt node by node); nullptr when
// the reply is neither a known list text nor JSON.
std::unique_ptr<Reference> referenceFor(const std::string &hook, const std::string &reply);

}  // namespace benchref
