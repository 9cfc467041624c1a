// List hooks on full tables: the text is cut at its 4096 bytes, yet every
// entry is still read, so an entry past the cut that cannot be read fails
// the listing as one before it does.
#include "tests/module_host.h"
#include "tests/store_faults.h"

#include <cstring>
#include <vector>

namespace {

using testhost::ModuleHost;

struct ListHook {
    const char *hook;
    store::Table table;
    size_t recordSize;
};

void PrintTo(const ListHook &h, std::ostream *os) { *os << h.hook; }

class FullList : public ModuleHost, public ::testing::WithParamInterface<ListHook> {
protected:
    void TearDown() override {
        store_faults::reset();
        ModuleHost::TearDown();
    }

    // 255 entries of printable bytes, each its own, committed at once.
    static void fill(const ListHook &h) {
        std::vector<unsigned char> record(h.recordSize);
        for (int i = 1; i <= store::kMaxIndex; ++i) {
            std::memset(record.data(), 'a' + i % 26, record.size());
            record[0] = static_cast<unsigned char>(i);
            record.back() = '\0';
            ASSERT_NE(apmib_set(h.table.add(), record.data()), 0);
        }
        ASSERT_NE(apmib_update_web(4), 0);
    }
};

TEST_P(FullList, IsCutAtItsBufferYetFailsForAnEntryPastTheCut) {
    const ListHook &h = GetParam();
    fill(h);
    const testhost::Call whole = call(h.hook);
    EXPECT_EQ(whole.result, 0);
    EXPECT_EQ(whole.answers, 1);
    EXPECT_EQ(whole.text.size(), 4095u) << "the full table overflows the text";

    store_faults::failRead(h.table.entry(), store::kMaxIndex);
    const testhost::Call failed = call(h.hook);
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.answers, 0);
}

INSTANTIATE_TEST_SUITE_P(Lists, FullList,
                         ::testing::Values(ListHook{"getIpPortFilterRules", store::kIpPortFilter, 111},
                                           ListHook{"getMacFilterRules", store::kMacFilter, 59},
                                           ListHook{"getPortForwardRules", store::kPortForward, 74},
                                           ListHook{"getUrlFilterRules", store::kUrlFilter, 87},
                                           ListHook{"getParentalRules", store::kUrlFilter, 87}),
                         [](const auto &info) { return std::string(info.param.hook); });

}  // namespace
