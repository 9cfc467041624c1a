// The fleet agent's small pieces: the push note it keeps in the store and
// the broker URL it is given.
#include "daemon/operations/fleet_agent.h"
#include "daemon/operations/fleet_link.h"

#include <gtest/gtest.h>

namespace webcfgd {
namespace {

TEST(FleetPushNote, ReadsBackWhatItWrote) {
    const PushNote notes[] = {
        {},
        {9007199254740991ull, 9007199254740991ull, 9007199254740990ull, fleet::kKept, true, 1798000000, 1234, ""},
        {12, 0, 12, fleet::kRolledBack, false, 5, 9000, "probe 10.0.0.1:443 did not connect before the deadline"},
        {12, 0, 13, fleet::kRefused, false, 6, 0, "/settings/firewallType: must be a number  "},
    };
    for (const PushNote &note : notes) {
        PushNote read;
        ASSERT_TRUE(parsePushNote(pushNoteText(note), read)) << pushNoteText(note);
        EXPECT_EQ(read.accepted, note.accepted);
        EXPECT_EQ(read.pending, note.pending);
        EXPECT_EQ(read.seq, note.seq);
        EXPECT_EQ(read.outcome, note.outcome);
        EXPECT_EQ(read.told, note.told);
        EXPECT_EQ(read.at, note.at);
        EXPECT_EQ(read.millis, note.millis);
        EXPECT_EQ(read.reason, note.reason);
    }
    PushNote read;
    for (const char *bad : {"", "12", "12 0 12 kept", "x 0 0 - 0 0 0 "}) EXPECT_FALSE(parsePushNote(bad, read)) << bad;
}

TEST(FleetBrokerUrl, TakesMqttAndMqttsWithAHostAndPortOnly) {
    struct Case {
        const char *url;
        bool good;
        const char *host;
        unsigned port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1:1883", true, "127.0.0.1", 1883, false},
        {"mqtts://broker.example:8883", true, "broker.example", 8883, true},
        {"mqtt://[::1]:1883", true, "::1", 1883, false},
        {"mqtt://127.0.0.1", false, "", 0, false},
        {"mqtt://user:secret@127.0.0.1:1883", false, "", 0, false},
        {"mqtt://127.0.0.1:1883/path", false, "", 0, false},
        {"http://127.0.0.1:1883", false, "", 0, false},
        {"mqtt://127.0.0.1:0", false, "", 0, false},
    };
    for (const Case &c : cases) {
        BrokerSettings settings;
        std::string why;
        ASSERT_EQ(parseBrokerUrl(c.url, settings, why), c.good) << c.url;
        if (!c.good) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(settings.host, c.host);
        EXPECT_EQ(settings.port, c.port);
        EXPECT_EQ(settings.tls, c.tls);
    }
}

}  // namespace
}  // namespace webcfgd
