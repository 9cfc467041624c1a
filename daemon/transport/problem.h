// Problem details (RFC 9457): every 4xx and 5xx of the daemon says what went
// wrong as application/problem+json, so a client reads one shape whatever
// refused it.
#pragma once

#include <string>
#include <string_view>

namespace webcfgd {

inline constexpr const char *kProblemType = "application/problem+json";

// The problem for status built from a JSON reply: its members are kept (an
// "error" sentence becomes the detail too, for callers that read it), and
// "type", "title", "status" and "detail" are added where missing.
std::string problemBody(unsigned status, std::string_view json);

}  // namespace webcfgd
