// VeskRoom, VeskConnectionStats, VeskDatagram and the two room streams.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/native/network.hpp"
#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/sender_registry.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/runtime/process.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <cstdint>
#include <memory>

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
    zarn::SharedBytes data;
};

// The Python side of one joined room. Freeing it takes the room out of the registries, which
// ends its state cell and, once the last iterator lets go, its queues. Move-only; a moved-from
// value holds nothing and frees nothing.
struct RoomValue {
    RoomValue() = default;
    RoomValue(RoomValue&&) noexcept = default;
    RoomValue& operator=(RoomValue&&) = delete;
    ~RoomValue();

    std::shared_ptr<zarn::client::RoomHandle> handle;
    std::shared_ptr<net::RoomRegistry> registry;
    std::shared_ptr<net::DatagramStream> datagrams;
    std::shared_ptr<net::RpcStream> rpcs;
    uvo::crypto::SharedRoomCipher cipher;
    // Present with a cipher: the record that the process-wide room sender registry holds weakly.
    uvo::crypto::SharedRoomSender sender;
    // The process that joined the room: in a child made by fork, nothing serves it.
    std::uint64_t process = zarn::runtime::process_generation();
};

// A new VeskRoom holding `value`; on failure the value (and with it the room) is released.
PyObject* new_room(RoomValue value);

extern PyTypeObject g_room_type;
extern PyTypeObject g_connection_stats_type;
extern PyTypeObject g_datagram_type;
extern PyTypeObject g_datagram_stream_type;
extern PyTypeObject g_rpc_stream_type;

}  // namespace vesk
