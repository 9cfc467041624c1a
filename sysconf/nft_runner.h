// Loads rulesets: through libnftables in this process (one transaction, no
// second program), or through an nft program named in the settings, which
// is run directly (no shell) as "nft -f FILE".
#pragma once

#include <cstddef>
#include <string>

namespace sysconfig {

struct NftResult {
    bool ok = false;
    std::string message;  // nft's own text: its errors, or why it could not run
};

// Table inet webcfg as it is in force, read through libnftables.
struct NftListing {
    enum class State { kAbsent, kListed, kUnreadable };
    State state = State::kUnreadable;
    std::string json;  // nft's JSON listing, when listed
    std::string why;   // when unreadable
};

// A listing larger than this is not read: the largest stores list in well
// under it, and the text is held in memory whole.
inline constexpr size_t kMaxListingBytes = 8u << 20;

// In process when the program is kInProcessNft, else the nft program named.
class NftLoader {
public:
    explicit NftLoader(std::string program) : program_(std::move(program)) {}

    // Loads the file as one transaction; on failure nothing changes. Clock
    // texts in it are read as UTC.
    NftResult load(const std::string &file) const;
    // Runs commands given as text, as one transaction; only in process.
    NftResult run(const std::string &commands) const;
    // Only checks the file, as nft -c does.
    NftResult check(const std::string &file) const;
    // Whether table inet webcfg is loaded now.
    bool tableLoaded() const;
    bool runsInProcess() const;
    // Only in process: a stand-in program is not asked (kUnreadable, no why).
    NftListing listTable() const;

private:
    std::string program_;
};

inline constexpr const char *kInProcessNft = "libnftables";

}  // namespace sysconfig
