// Store-ID scheme. A table whose count lives under ID N reads entry i
// (1-based, carried in the buffer's first byte) under (N+1)|0x8000, adds
// under (N+2)|0x10000, deletes under (N+3)|0x20000 and modifies (old record
// followed by new record in one buffer) under (N+3)|0x120000.
#pragma once

namespace store {

inline constexpr int kCommitWeb = 4;  // argument of apmib_update_web

// Highest entry index the one-byte index can address.
inline constexpr int kMaxIndex = 255;

struct Table {
    int count;
    constexpr int entry() const { return (count + 1) | 0x8000; }
    constexpr int add() const { return (count + 2) | 0x10000; }
    constexpr int remove() const { return (count + 3) | 0x20000; }
    constexpr int modify() const { return (count + 3) | 0x120000; }
};

// Scalar values.
inline constexpr int kFirewallType = 1016;
inline constexpr int kWanPingFilter = 195;
inline constexpr int kL2tpPassThru = 247;
inline constexpr int kPptpPassThru = 246;
inline constexpr int kIpsecPassThru = 245;
inline constexpr int kRemoteEnabled = 194;
inline constexpr int kRemotePort = 256;
inline constexpr int kRuid = 7102;            // text, 32-byte buffer
inline constexpr int kDmzEnabled = 140;
inline constexpr int kDmzAddress = 141;       // IPv4, network order
inline constexpr int kPortForwardEnabled = 110;
inline constexpr int kIpPortFilterEnabled = 116;
inline constexpr int kMacFilterEnabled = 122;
inline constexpr int kUrlFilterEnabled = 239;
inline constexpr int kIpQosEnabled = 307;
inline constexpr int kIpQosUplink = 309;
inline constexpr int kIpQosDownlink = 652;
inline constexpr int kMacQosEnabled = 18300;
inline constexpr int kMacQosList = 18301;     // text, 256-byte buffer

// Tables, named by their count ID.
inline constexpr Table kPortForward{111};
inline constexpr Table kIpPortFilter{117};
inline constexpr Table kMacFilter{123};
inline constexpr Table kUrlFilter{240};
inline constexpr Table kIpQos{310};
inline constexpr Table kSchedule{946};

static_assert(kPortForward.entry() == 32880 && kPortForward.add() == 65649 &&
              kPortForward.remove() == 131186);
static_assert(kIpPortFilter.entry() == 32886 && kIpPortFilter.add() == 65655 &&
              kIpPortFilter.remove() == 131192 && kIpPortFilter.modify() == 1179768);
static_assert(kMacFilter.entry() == 32892 && kMacFilter.add() == 65661 &&
              kMacFilter.remove() == 131198 && kMacFilter.modify() == 1179774);
static_assert(kUrlFilter.entry() == 33009 && kUrlFilter.add() == 65778 &&
              kUrlFilter.remove() == 131315);
static_assert(kIpQos.entry() == 33079 && kIpQos.add() == 65848 && kIpQos.remove() == 131385);
static_assert(kSchedule.entry() == 33715 && kSchedule.add() == 66484 &&
              kSchedule.remove() == 132021);

}  // namespace store
