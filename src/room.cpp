#include "src/room.hpp"

#include "src/docs.hpp"
#include "src/py/types.hpp"

namespace vesk {

namespace {

// The room and its streams get their state with the room registry; until then the types
// exist without instances.
struct RoomValue {};
struct StreamValue {};

PyGetSetDef g_connection_stats_getset[] = {
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_tx_datagrams, VESK_DOC_CS_TX_DATAGRAMS),
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_tx_bytes, VESK_DOC_CS_TX_BYTES),
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_tx_loss, VESK_DOC_CS_TX_LOSS),
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_rx_datagrams, VESK_DOC_CS_RX_DATAGRAMS),
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_rx_bytes, VESK_DOC_CS_RX_BYTES),
    VESK_PY_READ_ONLY(ConnectionStatsValue, udp_rx_loss, VESK_DOC_CS_RX_LOSS),
    VESK_PY_READ_ONLY(ConnectionStatsValue, cwnd, VESK_DOC_CS_CWND),
    VESK_PY_READ_ONLY(ConnectionStatsValue, congestion_events, VESK_DOC_CS_CONGESTION_EVENTS),
    VESK_PY_READ_ONLY(ConnectionStatsValue, rtt, VESK_DOC_CS_RTT),
    {},
};

std::size_t datagram_size(const DatagramValue& d) { return d.data ? d.data->size() : 0; }

PyObject* datagram_data(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* {
        py::Read<DatagramValue> r(self);
        if (!r.ok()) return nullptr;
        return py::to_bytes(r->data ? r->data->data() : nullptr, datagram_size(*r));
    });
}

PyObject* datagram_repr(PyObject* self) {
    return py::guarded([&]() -> PyObject* {
        py::Read<DatagramValue> r(self);
        if (!r.ok()) return nullptr;
        return PyUnicode_FromFormat("VeskDatagram(peer_id=%llu, media_id=%u, len=%zu)",
                                    static_cast<unsigned long long>(r->peer_id), static_cast<unsigned>(r->media_id),
                                    datagram_size(*r));
    });
}

PyGetSetDef g_datagram_getset[] = {
    VESK_PY_READ_ONLY(DatagramValue, room_ref, VESK_DOC_DG_ROOM_REF),
    VESK_PY_READ_ONLY(DatagramValue, peer_id, VESK_DOC_DG_PEER_ID),
    VESK_PY_READ_ONLY(DatagramValue, media_id, VESK_DOC_DG_MEDIA_ID),
    {"data", datagram_data, nullptr, VESK_DOC_DG_DATA, nullptr},
    {},
};

}  // namespace

PyTypeObject g_room_type = py::class_type<RoomValue>("VeskRoom", VESK_DOC_ROOM);

PyTypeObject g_connection_stats_type = [] {
    auto t = py::class_type<ConnectionStatsValue>("VeskConnectionStats", VESK_DOC_CONNECTION_STATS);
    t.tp_getset = g_connection_stats_getset;
    return t;
}();

PyTypeObject g_datagram_type = [] {
    auto t = py::class_type<DatagramValue>("VeskDatagram", VESK_DOC_DATAGRAM);
    t.tp_getset = g_datagram_getset;
    t.tp_repr = datagram_repr;
    return t;
}();

PyTypeObject g_datagram_stream_type = py::class_type<StreamValue>("VeskDatagramStream", VESK_DOC_STREAM);
PyTypeObject g_rpc_stream_type = py::class_type<StreamValue>("VeskRpcStream", VESK_DOC_STREAM);

}  // namespace vesk
