// Byte layouts as the device sees them. Records and values are written out
// byte by byte, independently of the record types, and must read back (and
// be written) the same on every build, the MIPS32 one included: 16- and
// 32-bit numbers low byte first, also at odd offsets; addresses in network
// order. Under emulation as on the device, an unaligned word access traps,
// so these cases also show that packed members are read and written safely.
#include "qos/ip_qos.h"
#include "rules/ip_port_filter.h"
#include "tests/module_host.h"

#include <cstring>
#include <string>

namespace {

using testhost::ModuleHost;

class RecordLayout : public ModuleHost {};

// n bytes of value v, low byte first, at offset at.
void putLe(std::string &b, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::string ipPortFilterBytes(const unsigned char ip[4], uint8_t protocol, uint16_t from, uint16_t to) {
    std::string b(sizeof(IpPortFilterEntry), '\0');
    b.replace(0, 4, reinterpret_cast<const char *>(ip), 4);
    b[4] = static_cast<char>(protocol);
    putLe(b, 5, from, 2);
    putLe(b, 7, to, 2);
    b.replace(9, 2, "1r");
    b[110] = 4;
    return b;
}

std::string ipQosBytes(const unsigned char from[4], const unsigned char to[4], uint32_t up, uint32_t down) {
    std::string b(sizeof(IpQosEntry), '\0');
    b[16] = 1;
    putLe(b, 23, 4, 4);
    b.replace(27, 4, reinterpret_cast<const char *>(from), 4);
    b.replace(31, 4, reinterpret_cast<const char *>(to), 4);
    putLe(b, 35, up, 4);
    putLe(b, 39, down, 4);
    b[172] = static_cast<char>(0xFF);
    return b;
}

template <class Record>
void addBytes(store::Table table, const std::string &bytes) {
    Record record;
    std::memcpy(&record, bytes.data(), sizeof record);
    ASSERT_NE(apmib_set(table.add(), &record), 0);
    ASSERT_NE(apmib_update_web(store::kCommitWeb), 0);
}

struct PortCase {
    const char *intent;
    uint16_t from, to;
    const char *listed;  // portRange as listed
};

TEST_F(RecordLayout, IpPortFilterPortsAtOddOffsetsAreReadLowByteFirst) {
    const unsigned char ip[4] = {10, 1, 2, 3};
    const PortCase cases[] = {
        {"both bytes of each port differ", 0x1234, 0xABCD, "4660-43981"},
        {"a swapped read would give 65280 and 255", 0x00FF, 0xFF00, "255-65280"},
        {"one port", 0x0102, 0x0102, "258"},
    };
    for (const PortCase &pc : cases) {
        freshStore();
        addBytes<IpPortFilterEntry>(store::kIpPortFilter, ipPortFilterBytes(ip, 1, pc.from, pc.to));
        const std::string line = std::string("\"ip\":\"10.1.2.3\",\"proto\":\"TCP\",\"portRange\":\"") + pc.listed + "\"";
        EXPECT_NE(call("getIpPortFilterRules").text.find(line), std::string::npos) << pc.intent;
    }
}

TEST_F(RecordLayout, IpQosBandwidthsAtOddOffsetsAreReadAndWrittenLowByteFirst) {
    const unsigned char from[4] = {192, 168, 1, 10}, to[4] = {192, 168, 1, 20};
    addBytes<IpQosEntry>(store::kIpQos, ipQosBytes(from, to, 0x01020304u, 0xFFFFFFFEu));
    auto json = testhost::parseJson(call("getIpQosRules").text);
    ASSERT_TRUE(json);
    const cJSON *rule = cJSON_GetArrayItem(json.get(), 1);
    ASSERT_TRUE(rule);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(rule, "ip")->valuestring, "192.168.1.10-192.168.1.20");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(rule, "upBandwidth")->valuedouble, 16909060.0);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(rule, "dwBandwidth")->valuedouble, 4294967294.0);

    // The hook writes the same bytes it reads.
    freshStore();
    call("setIpQosRules", {{"ipStart", "192.168.1.10"}, {"ipEnd", "192.168.1.20"},
                           {"upBandwidth", "16909060"}, {"dwBandwidth", "-2"}});
    const auto rules = entries<IpQosEntry>(store::kIpQos);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&rules[0]), sizeof(IpQosEntry)),
              ipQosBytes(from, to, 0x01020304u, 0xFFFFFFFEu));
}

TEST_F(RecordLayout, ScalarsAreLittleEndianWordsAndAddressesNetworkOrder) {
    call("setIpQos", {{"enable", "1"}, {"manualUplinkSpeed", "16909060"}, {"manualDownlinkSpeed", "3000"}});
    unsigned char word[4] = {};
    ASSERT_EQ(apmib_get(store::kIpQosUplink, word), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(word), 4), "\x04\x03\x02\x01");
    call("setDMZCfg", {{"dmzEnabled", "1"}, {"dmzAddress", "192.168.1.50"}});
    unsigned char address[4] = {};
    ASSERT_EQ(apmib_get(store::kDmzAddress, address), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(address), 4), "\xC0\xA8\x01\x32");
}

// Records the module receives sit anywhere in its buffers; read through the
// packed types at every alignment, the fields come out whole.
TEST_F(RecordLayout, PackedFieldsReadAtEveryAlignment) {
    const unsigned char ip[4] = {10, 1, 2, 3};
    const std::string filter = ipPortFilterBytes(ip, 3, 0x1234, 0xABCD);
    const std::string qos = ipQosBytes(ip, ip, 0x01020304u, 0xA0B0C0D0u);
    alignas(8) unsigned char buffer[4 + sizeof(IpQosEntry)];
    for (size_t offset : {0, 1, 2, 3}) {
        std::memcpy(buffer + offset, filter.data(), filter.size());
        const auto *f = reinterpret_cast<const IpPortFilterEntry *>(buffer + offset);
        const uint16_t from = f->portFrom, to = f->portTo;
        EXPECT_EQ(from, 0x1234) << offset;
        EXPECT_EQ(to, 0xABCD) << offset;

        std::memcpy(buffer + offset, qos.data(), qos.size());
        const auto *q = reinterpret_cast<const IpQosEntry *>(buffer + offset);
        const uint32_t four = q->alwaysFour, up = q->upBandwidth, down = q->dwBandwidth;
        EXPECT_EQ(four, 4u) << offset;
        EXPECT_EQ(up, 0x01020304u) << offset;
        EXPECT_EQ(down, 0xA0B0C0D0u) << offset;
    }
}

}  // namespace
