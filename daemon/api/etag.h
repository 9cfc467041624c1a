// Entity tags of the configuration: the store's committed version, the same
// for every resource, so a write based on a read of anything older is
// refused (412) rather than silently overwriting what came in between.
#pragma once

#include <string>
#include <string_view>

namespace webcfgd {

// "\"12\"": a strong tag, as If-Match compares strongly.
std::string etagOf(unsigned version);

// Whether an If-Match value lets a write based on version go ahead: "*", or
// a list holding the version's tag. A weak tag (W/"12") never matches.
bool ifMatchAllows(std::string_view ifMatch, unsigned version);

}  // namespace webcfgd
