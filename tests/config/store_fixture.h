// A fresh store file in a folder of its own, and full tables of varied
// records written the way the hooks write them.
#pragma once

#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "qos/ip_qos.h"
#include "rules/ip_port_filter.h"
#include "rules/mac_filter.h"
#include "rules/port_forward.h"
#include "rules/url_filter.h"
#include "schedule/schedule_entry.h"
#include "store/apmib_store.h"
#include "store/versions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace storetest {

// Gives each test an open store in a temporary folder, with a request already begun, and takes
// both away afterwards. Tests write through add, setInt or fillEverything, make the writes last
// with commit, and read the result back as a picture with committed. Records are built from a
// number and zeroed first, so the same number gives the same bytes every time and a test can name
// a record by its number. A test that closes the store or ends the request must open and begin
// again before it returns, because the tear-down expects both.
class StoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's real name over the six X, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/webcfg-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Has to be set before the open, since path() builds on it.
        dir_ = pattern;
        ASSERT_EQ(apmib_open(path().c_str(), 0), 1) << apmib_last_error();
        apmib_request_begin();
    }
    void TearDown() override {
        // The reverse of the set-up. Ending the request drops what was not committed, and the
        // store is closed before its files are deleted.
        apmib_request_end();
        apmib_close();
        std::filesystem::remove_all(dir_);
    }
    // Other names give the files beside the store, such as its write-ahead log.
    std::string path(const char *name = "config.db") const { return dir_ + "/" + name; }

    // The value is passed by address, so the parameter's 32-bit type is part of the call.
    static void setInt(int id, int32_t value) { apmib_set(id, &value); }
    static void commit() { ASSERT_EQ(apmib_update_web(store::kCommitWeb), 1); }
    template <class Record>
    static void add(store::Table table, Record record) {
        // The record is taken by value, so the store is handed the address of a private copy and
        // the caller's record can be const.
        ASSERT_EQ(apmib_set(table.add(), &record), 1);
    }

    static IpPortFilterEntry ipRule(int i, char state = '1') {
        IpPortFilterEntry r;
        // Zeroing covers the bytes after the comment's end and any padding. Without it two rules
        // of the same number could differ in bytes, and comparing records or removing one by a
        // rebuilt copy would fail.
        std::memset(&r, 0, sizeof r);
        r.ipAddr[0] = 192, r.ipAddr[1] = 168, r.ipAddr[2] = 1, r.ipAddr[3] = static_cast<uint8_t>(i);
        // Gives 1, 2 or 3. Rule 5 has protocol 3, ports 85 to 448 and an address ending in 5.
        r.protocol = static_cast<uint8_t>(1 + i % 3);
        r.portFrom = static_cast<uint16_t>(80 + i);
        r.portTo = static_cast<uint16_t>(443 + i);
        // The state is the comment's first character: rule 5 reads "1block 5" when on and "0block
        // 5" when off.
        std::snprintf(r.comment, sizeof r.comment, "%cblock %d", state, i);
        r.tailCode = 4;
        return r;
    }

    // Every table full (255 entries), every setting set; URL texts long
    // enough to run over their creation time, and a few records holding
    // bytes their fields do not say (a protocol code without a word).
    static void fillEverything() {
        for (int id : {store::kFirewallType, store::kWanPingFilter, store::kRemoteEnabled, store::kDmzEnabled,
                       store::kIpPortFilterEnabled, store::kMacFilterEnabled})
            setInt(id, 1);
        setInt(store::kRemotePort, 8080);
        setInt(store::kIpQosUplink, 20000);
        // The address is stored as four raw bytes, not as text.
        uint8_t dmz[4] = {192, 168, 1, 50};
        apmib_set(store::kDmzAddress, dmz);
        // Two devices, each as address, # and priority, with a semicolon between them.
        char list[256] = "00:11:22:33:44:55#1;66:77:88:99:aa:bb#2";
        apmib_set(store::kMacQosList, list);
        // Counting from 1 to 255 lets the number fit in the last octet of an address and keeps the
        // records of a table distinct.
        for (int i = 1; i <= store::kMaxIndex; ++i) {
            // Each seventh rule is off, so rule 100, with remainder 2, is on.
            add(store::kIpPortFilter, ipRule(i, i % 7 ? '1' : '0'));
            MacFilterEntry mac;
            std::memset(&mac, 0, sizeof mac);
            mac.macAddr[0] = 0x02, mac.macAddr[5] = static_cast<uint8_t>(i);
            std::snprintf(mac.comment, sizeof mac.comment, "1phone %d", i);
            add(store::kMacFilter, mac);
            PortForwardEntry pf;
            std::memset(&pf, 0, sizeof pf);
            pf.ipAddress[0] = 192, pf.ipAddress[1] = 168, pf.ipAddress[2] = 1, pf.ipAddress[3] = static_cast<uint8_t>(i);
            pf.wanPortFrom = static_cast<uint16_t>(1000 + i), pf.wanPortTo = static_cast<uint16_t>(1000 + i);
            pf.protocol = static_cast<uint8_t>(i % 10 == 9 ? 9 : i % 4);  // 9 has no word: kept in raw
            std::snprintf(pf.comment, sizeof pf.comment, "game %d", i);
            add(store::kPortForward, pf);
            UrlFilterEntry url;
            std::memset(&url, 0, sizeof url);
            // The remainder keeps the minutes valid: record 75 gets 15. The time must be written
            // before the text, because a long text runs over it and has to win.
            std::snprintf(url.createTime, sizeof url.createTime, "2026-12-24 00:%02d:00", i % 60);
            std::snprintf(urlrule::ruleText(url), urlrule::kRuleTextSize, i % 2 ? "http://example%d.org/" :
                          "a-long-keyword-that-runs-over-the-time-%d", i);
            add(store::kUrlFilter, url);
            IpQosEntry qos;
            std::memset(&qos, 0, sizeof qos);
            std::snprintf(qos.comment, sizeof qos.comment, "tv %d", i);
            qos.alwaysOne = 1, qos.alwaysFour = 4, qos.alwaysFF = 0xFF;
            qos.ipStart[0] = 192, qos.ipStart[1] = 168, qos.ipStart[2] = 2, qos.ipStart[3] = static_cast<uint8_t>(i);
            std::memcpy(qos.ipEnd, qos.ipStart, 4);
            qos.upBandwidth = static_cast<uint32_t>(100 * i), qos.dwBandwidth = static_cast<uint32_t>(200 * i);
            add(store::kIpQos, qos);
            ScheduleEntry s;
            std::memset(&s, 0, sizeof s);
            const IpPortFilterEntry rule = ipRule(i);
            // Address, protocol and both ports take 4 + 1 + 2 + 2 bytes, so these nine carry the
            // rule into the schedule entry. Both structs have to begin with the same layout for
            // this.
            std::memcpy(&s, &rule, 9);
            std::snprintf(s.weekDays, sizeof s.weekDays, "1,2,3");
            std::snprintf(s.startTime, sizeof s.startTime, "08:00");
            std::snprintf(s.endTime, sizeof s.endTime, "17:%02d", i % 60);
            add(store::kSchedule, s);
        }
    }

    static apmib::StoreImage committed() {
        apmib::StoreImage image;
        unsigned version = 0;
        std::string why;
        // An EXPECT and not an ASSERT, because an ASSERT cannot stand in a function that returns a
        // value.
        EXPECT_TRUE(apmib::snapshot(image, version, why)) << why;
        return image;
    }

    std::string dir_;
};

}  // namespace storetest
