#include "daemon/accounts/tokens.h"

namespace webcfgd {

Tokens::Tokens(std::string file) : file_(std::move(file)) {}
bool Tokens::load(std::string &) { return true; }
bool Tokens::check(const std::string &, TokenScope &) { return false; }
Tokens::Made Tokens::make(const std::string &, TokenScope, std::string &, TokenInfo &, std::string &) {
    return Made::StoreFailed;
}
bool Tokens::revoke(const std::string &, std::string &) { return false; }
std::vector<TokenInfo> Tokens::list() { return {}; }
bool Tokens::save(std::string &) { return true; }

}  // namespace webcfgd
