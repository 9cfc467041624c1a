// The controller's reading of --broker: MQTT's own ports by default, IPv6
// in brackets, and no credentials in the URL (they would show in ps and in
// every message that names the broker).
#include "cli/fleet_session.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char *url;
    bool ok;
    bool tls;
    const char *host;
    unsigned port;
};

constexpr UrlCase kCases[] = {
    {"mqtt://broker", true, false, "broker", 1883},
    {"mqtts://broker", true, true, "broker", 8883},
    {"mqtt://10.0.0.2:1884/", true, false, "10.0.0.2", 1884},
    {"mqtts://[fd00::1]:8884", true, true, "fd00::1", 8884},
    {"mqtts://[fd00::1]", true, true, "fd00::1", 8883},
    {"mqtt://broker:0", false, false, "", 0},
    {"mqtt://broker:65536", false, false, "", 0},
    {"mqtt://", false, false, "", 0},
    {"mqtt://user:secret@broker:1883", false, false, "", 0},
    {"http://broker:1883", false, false, "", 0},
    {"broker:1883", false, false, "", 0},
};

TEST(BrokerUrl, TableOfCases) {
    for (const UrlCase &row : kCases) {
        SCOPED_TRACE(row.url);
        webcfg::Broker broker;
        std::string why;
        ASSERT_EQ(webcfg::parseBrokerUrl(row.url, broker, why), row.ok) << why;
        if (!row.ok) {
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(why.find("secret"), std::string::npos);
            continue;
        }
        EXPECT_EQ(broker.tls, row.tls);
        EXPECT_EQ(broker.host, row.host);
        EXPECT_EQ(broker.port, row.port);
        EXPECT_EQ(broker.url, row.url);
    }
}

}  // namespace
