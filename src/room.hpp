// VeskRoom, VeskConnectionStats, VeskDatagram and the two room streams.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vesk {

struct ConnectionStatsValue {
    std::uint64_t udp_tx_datagrams = 0;
    std::uint64_t udp_tx_bytes = 0;
    float udp_tx_loss = 0;
    std::uint64_t udp_rx_datagrams = 0;
    std::uint64_t udp_rx_bytes = 0;
    float udp_rx_loss = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t congestion_events = 0;
    float rtt = 0;
};

// One received voice datagram; `data` is shared with the queue item it came from.
struct DatagramValue {
    std::uint64_t room_ref = 0;
    std::uint64_t peer_id = 0;
    std::uint16_t media_id = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
};

extern PyTypeObject g_room_type;
extern PyTypeObject g_connection_stats_type;
extern PyTypeObject g_datagram_type;
extern PyTypeObject g_datagram_stream_type;
extern PyTypeObject g_rpc_stream_type;

}  // namespace vesk
