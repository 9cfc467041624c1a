// Test host: loads firewall.so with dlopen as the daemon does, registers its
// hooks once, and runs each test against a fresh store file with a sysconf
// stand-in on PATH that notes every firewall reload.
#pragma once

#include "host/ruvo_host.h"
#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "store/apmib_store.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testhost {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What one hook call did.
struct Call {
    int result = 0;
    int kind = RUVO_REPLY_NONE;  // of the last answer
    int answers = 0;
    std::string text;            // get reply
    std::string first, second;   // acknowledgement
    int reloadsAtAnswer = -1;    // sysconf calls already made when the answer went out
    unsigned commitsAtAnswer = 0;
    unsigned commitsBefore = 0, commitsAfter = 0;
    int reloadsAfterReturn = 0;  // sysconf calls made by the time the hook returned
    double answeredAt = 0;       // seconds since the epoch
};

struct JsonDeleter {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;
Json parseJson(const std::string &text);

// The module's exported symbol, looked up in the loaded firewall.so.
void *moduleSymbol(const char *name);

double now();

class ModuleHost : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    Call call(const char *hook, const Fields &fields = {});

    // A new empty store and reload log, for table rows that each need one.
    void freshStore() {
        TearDown();
        SetUp();
    }

    // Firewall reloads so far, with the times they ran.
    std::vector<double> reloadTimes() const;
    int reloads() const { return static_cast<int>(reloadTimes().size()); }
    // Waits until n reloads have run or the timeout passes.
    bool waitForReloads(int n, double timeoutSeconds) const;

    // Direct store access, each change committed.
    static int getInt(int id);
    static void setInt(int id, int value);
    static void setText(int id, const char *text);
    static std::string getText(int id, size_t size);

    template <class Record>
    static std::vector<Record> entries(store::Table table) {
        std::vector<Record> out;
        int count = 0;
        apmib_get(table.count, &count);
        for (int i = 1; i <= count && i <= 255; ++i) {
            Record record{};
            std::memset(&record, 0, sizeof record);
            *reinterpret_cast<unsigned char *>(&record) = static_cast<unsigned char>(i);
            EXPECT_NE(apmib_get(table.entry(), &record), 0) << "entry " << i;
            out.push_back(record);
        }
        return out;
    }

    template <class Record>
    static void addEntry(store::Table table, const Record &record) {
        Record copy = record;
        ASSERT_NE(apmib_set(table.add(), &copy), 0);
        ASSERT_NE(apmib_update_web(4), 0);
    }

    static int count(store::Table table) { return getInt(table.count); }

    std::string dir_;
};

}  // namespace testhost
