// Loads rulesets: through libnftables in this process (one transaction, no
// second program), or through an nft program named in the settings, which
// is run directly (no shell) as "nft -f FILE".
#pragma once

#include <string>

namespace sysconfig {

struct NftResult {
    bool ok = false;
    std::string message;  // nft's own text: its errors, or why it could not run
};

// In process when the program is kInProcessNft, else the nft program named.
class NftLoader {
public:
    explicit NftLoader(std::string program) : program_(std::move(program)) {}

    // Loads the file as one transaction; on failure nothing changes. Clock
    // texts in it are read as UTC.
    NftResult load(const std::string &file) const;
    // Only checks the file, as nft -c does.
    NftResult check(const std::string &file) const;
    // Whether table inet webcfg is loaded now.
    bool tableLoaded() const;

private:
    std::string program_;
};

inline constexpr const char *kInProcessNft = "libnftables";

}  // namespace sysconfig
