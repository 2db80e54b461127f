// Nesting limits on a thread with a 1 MiB stack, up-front reservations for declared counts
// that the input cannot back, and the decoded cost of values small on the wire and wide once
// decoded.
#include "zarn/common/msgpack/value.hpp"
#include "zarn/common/room_protocol/cipher_view.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/tests/protocol/mp_builder.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

using namespace zarn::room_protocol;
using namespace zarn::protocol_test;

// ---- allocation accounting (replaces the global operator new of this test program) ----------

#if !defined(__SANITIZE_ADDRESS__)
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_total{0};
std::atomic<std::size_t> g_largest{0};

void* counted_alloc(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_total += n;
        std::size_t prev = g_largest.load();
        while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
        }
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

// Runs `f` on a thread whose stack is 1 MiB, the default main-thread stack of the target platform.
template <class F>
void on_small_stack(F f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 20), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr, [](void* p) -> void* {
                      (*static_cast<F*>(p))();
                      return nullptr;
                  },
                  &f),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

Bytes arrays(std::size_t depth) { return nested_arrays(depth); }

// A "RoomUpdated" params map with one Joined update whose one media has `depth` nested arrays
// as its properties; the containers around the properties are 8 deep.
Bytes joined_with_deep_properties(std::size_t depth) {
    RoomUpdate::Joined joined{};
    joined.room = Room{"r", "c", {}, {Peer{1, "u", {}, {Media{1, PropertyValue::string("P"), false}}, {}}}};
    ByteBuf out;
    encode_room_updated(RoomUpdated{{RoomUpdate{joined}}}, out);
    const Bytes marker = hex("a1 50");
    auto at = std::search(out.begin(), out.end(), marker.begin(), marker.end());
    const Bytes deep = arrays(depth);
    at = out.erase(at, at + 2);
    out.insert(at, deep.begin(), deep.end());
    return out;
}

constexpr std::string_view kTooDeep = "depth limit exceeded";

TEST(ProtocolLimits, NestingOnASmallStack) {
    on_small_stack([] {
        // 8 containers around the properties: 1015 more make 1023.
        const Bytes ok = joined_with_deep_properties(1015);
        auto r = decode_room_updated(ok);
        ASSERT_TRUE(r.ok()) << r.error().display();
        ByteBuf again;
        encode_room_updated(*r, again);
        EXPECT_EQ(again, ok);
        EXPECT_EQ(decode_room_updated(joined_with_deep_properties(1016)).error().display(), kTooDeep);

        const Bytes started = Mp().map(4).str("peer_id").u(1).str("kind").str("MediaStarted").str("media").arr(3).u(1).nil().boolean(false).str("properties");
        auto p = decode_peer_updated(Bytes(Mp().add(started).add(arrays(1022))));
        ASSERT_TRUE(p.ok()) << p.error().display();
        EXPECT_EQ(decode_peer_updated(Bytes(Mp().add(started).add(arrays(1023)))).error().display(), kTooDeep);

        const Bytes msg = Mp().map(3).str("sender_peer_id").u(1).str("message").bin("").str("x");
        EXPECT_TRUE(decode_message_received(Bytes(Mp().add(msg).add(arrays(1022)))).ok());
        EXPECT_EQ(decode_message_received(Bytes(Mp().add(msg).add(arrays(1023)))).error().display(), kTooDeep);

        EXPECT_EQ(decode_join_room_response(arrays(1023)).error().display(), "data did not match any variant of untagged enum JoinRoomResponse");
        EXPECT_EQ(decode_join_room_response(arrays(1024)).error().display(), kTooDeep);

        const Bytes status = Mp().arr(3).u(2).str("RoomStatusChanged").map(1).str("s");
        EXPECT_EQ(peer_events_from_rpc(Bytes(Mp().add(status).add(arrays(1022)))).value().size(), 1u);
        EXPECT_TRUE(peer_events_from_rpc(Bytes(Mp().add(status).add(arrays(1023)))).value().empty());
        // params map, updates list, update map, then the unknown entry's value.
        const Bytes update = Mp().arr(3).u(2).str("RoomUpdated").map(1).str("updates").arr(1).map(3).str("kind").u(4).str("peer_id").u(2).str("x");
        EXPECT_EQ(peer_events_from_rpc(Bytes(Mp().add(update).add(arrays(1020)))).value().size(), 1u);
        EXPECT_TRUE(peer_events_from_rpc(Bytes(Mp().add(update).add(arrays(1021)))).value().empty());
    });
}

TEST(ProtocolLimits, DeclaredCountsReserveLittle) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "allocation accounting replaces operator new, which the address sanitizer owns";
#else
    // Headers alone (and inside a record) must reserve next to nothing; a run of nested headers
    // may reserve at most in proportion to the input, never 1 MiB per level.
    std::vector<Bytes> inputs;
    std::vector<Bytes> alone;
    for (const char* head : {"dd ff ff ff ff", "df ff ff ff ff"}) {
        const Bytes h = hex(head);
        alone.push_back(h);
        alone.push_back(Mp().map(1).str("updates").add(h));
        alone.push_back(Mp().map(1).str("updates").arr(1).add(h));
        alone.push_back(Mp().map(2).str("target_peer_ids").add(h));
        alone.push_back(Mp().map(2).str("message").add(h));
        alone.push_back(Mp().map(2).str("peer_id").u(1).str("x").add(h));
        Bytes nested;
        for (int i = 0; i < 1000; ++i) nested.insert(nested.end(), h.begin(), h.end());
        inputs.push_back(nested);
        inputs.push_back(Mp().map(1).str("position").add(nested));
        inputs.push_back(Mp().map(1).str("updates").add(nested));
        inputs.push_back(Mp().arr(3).u(2).str("RoomUpdated").map(1).str("updates").add(nested));
        inputs.push_back(Mp().arr(3).u(2).str("RoomUpdated").map(1).str("updates").arr(1).add(nested));
        inputs.push_back(Mp().map(2).str("peer_id").u(1).str("kind").add(nested));
    }
    inputs.insert(inputs.end(), alone.begin(), alone.end());
    for (const Bytes& in : inputs) {
        const bool is_alone = std::find(alone.begin(), alone.end(), in) != alone.end();
        g_total = 0;
        g_largest = 0;
        g_counting = true;
        const bool any_ok = decode_room_updated(in).ok() || decode_peer_updated(in).ok() || decode_message_received(in).ok() ||
                            decode_send_message(in).ok() || decode_update_peer(in).ok() || decode_room_status_changed(in).ok() ||
                            decode_set_peer_position(in).ok() || decode_join_room_response(in).ok();
        auto events = peer_events_from_rpc(in);
        g_counting = false;
        EXPECT_FALSE(any_ok) << to_hex(in).substr(0, 40);
        EXPECT_TRUE(!events.ok() || events->empty());
        EXPECT_LT(g_largest.load(), is_alone ? std::size_t{4096} : std::size_t{1} << 20) << to_hex(in).substr(0, 40);
        EXPECT_LT(g_total.load(), is_alone ? std::size_t{16384} : std::size_t{4} << 20) << to_hex(in).substr(0, 40);
    }
#endif
}


// Shapes small on the wire and wide once decoded, with `n` elements in their widest container.
struct WideShape {
    const char* what;
    Bytes (*make)(std::size_t n);
    bool room_updated = false;  // the params of a "RoomUpdated"
};

Bytes repeated(Mp head, std::string_view element, std::size_t n) {
    const Bytes e = hex(element);
    Bytes out = head;
    out.reserve(out.size() + n * e.size());
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), e.begin(), e.end());
    return out;
}

const WideShape kWideShapes[] = {
    {"empty arrays", [](std::size_t n) { return repeated(Mp().arr(n), "90", n); }},
    {"empty strings", [](std::size_t n) { return repeated(Mp().arr(n), "a0", n); }},
    {"map of nils", [](std::size_t n) { return repeated(Mp().map(n / 2), "c0 c0", n / 2); }},
    // "RoomUpdated" params: PeerLeft updates in their compact form [4, 1], three elements each.
    {"PeerLeft updates", [](std::size_t n) { return repeated(Mp().map(1).str("updates").arr(n / 3), "92 04 01", n / 3); },
     true},
};

// Past the budget every reader fails with the same text, and measuring builds nothing; at half the
// budget the same shapes read.
TEST(ProtocolLimits, WideValuesFailByTheirDecodedCostBeforeTheyAreBuilt) {
    using zarn::msgpack::kDecodedCostBudget;
    using zarn::msgpack::kElementCost;
    const std::string over = zarn::msgpack::over_budget().display();
    EXPECT_EQ(over, "rpc message decodes to more than 67108864 bytes");
    const std::size_t past = kDecodedCostBudget / kElementCost + 16;
    for (const WideShape& shape : kWideShapes) {
        const Bytes wide = shape.make(past);
        ASSERT_LT(wide.size(), std::size_t{4} << 20) << shape.what;
#if !defined(__SANITIZE_ADDRESS__)
        g_total = 0;
        g_counting = true;
#endif
        auto cost = zarn::msgpack::decoded_cost(wide);
#if !defined(__SANITIZE_ADDRESS__)
        g_counting = false;
        EXPECT_LT(g_total.load(), std::size_t{4} << 10) << shape.what;
#endif
        ASSERT_FALSE(cost.ok()) << shape.what;
        EXPECT_EQ(cost.error().display(), over) << shape.what;
        if (shape.room_updated) {
            EXPECT_EQ(decode_room_updated(wide).error().display(), over);
        }
        zarn::msgpack::Reader r(wide);
        auto value = zarn::msgpack::read_value(r);
        ASSERT_FALSE(value.ok()) << shape.what;
        EXPECT_EQ(value.error().display(), over) << shape.what;

        const Bytes within = shape.make(past / 2);
        auto half = zarn::msgpack::decoded_cost(within);
        ASSERT_TRUE(half.ok()) << shape.what << ": " << half.error().display();
        EXPECT_GT(*half, kDecodedCostBudget / 2 - 64 * kElementCost) << shape.what;
        EXPECT_LE(*half, kDecodedCostBudget) << shape.what;
        zarn::msgpack::Reader again(within);
        EXPECT_TRUE(zarn::msgpack::read_value(again).ok()) << shape.what;
        EXPECT_EQ(again.cost(), *half) << shape.what;
        if (shape.room_updated) {
            EXPECT_EQ(decode_room_updated(within).value().updates.size(), past / 2 / 3);
        }
    }
    // A payload counts byte for byte beside its element.
    EXPECT_EQ(zarn::msgpack::decoded_cost(Bytes(Mp().arr(2).str("abc").bin("de"))).value(), 3 * kElementCost + 5);
    EXPECT_EQ(zarn::msgpack::decoded_cost(Bytes(Mp().str("x")), kElementCost).error().display(), over);
}

}  // namespace

