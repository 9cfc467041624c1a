// Every registered hook with fuzzed field names and values. An input is text,
// up to eight calls:
//
//   @setIpPortFilterRules        a hook by name, by number (index into the
//   ipAddress=192.168.1.9        registry, wrapping), or anything else (its
//   #3=TCP                       bytes pick one); then one field a line,
//   @getIpPortFilterRules        "#k" naming the hook's k-th known field
//
// The lines before the first "@" line are fields of a first call whose hook
// the first line picks. The calls run in order against the seeded store.
#include "tests/fuzz/harness.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kMaxCalls = 8;
constexpr size_t kMaxFields = 16;

const char *pickHook(std::string_view selector) {
    const int count = ruvo_hook_count();
    if (count <= 0) return nullptr;
    const std::string name(selector);
    for (int i = 0; i < count; ++i)
        if (name == ruvo_hook_name(i)) return ruvo_hook_name(i);
    unsigned pick = 0;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 6)
        pick = static_cast<unsigned>(std::atoi(name.c_str()));
    else
        for (unsigned char c : name) pick = pick * 31 + c;
    return ruvo_hook_name(static_cast<int>(pick % static_cast<unsigned>(count)));
}

struct Call {
    const char *hook = nullptr;
    benchhost::Fields fields;
};

void addField(Call &call, std::string_view line) {
    if (call.fields.size() >= kMaxFields) return;
    const size_t eq = line.find('=');
    std::string name(line.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    if (name.size() > 1 && name[0] == '#')
        name = fuzzhost::knownField(call.hook, std::atoi(name.c_str() + 1));
    call.fields.emplace_back(std::move(name), value);
}

std::vector<Call> decode(std::string_view input) {
    std::vector<Call> calls;
    bool first = true;
    while (!input.empty()) {
        const size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (first || (!line.empty() && line[0] == '@')) {
            if (static_cast<int>(calls.size()) == kMaxCalls) break;
            if (!line.empty() && line[0] == '@') line.remove_prefix(1);
            calls.push_back({pickHook(line), {}});
            first = false;
            continue;
        }
        if (calls.back().hook) addField(calls.back(), line);
    }
    return calls;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzhost::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const Call &call : decode(std::string_view(reinterpret_cast<const char *>(data), size)))
        if (call.hook) fuzzhost::call(call.hook, call.fields);
    fuzzhost::endInput();
    return 0;
}
