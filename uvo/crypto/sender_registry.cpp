#include "uvo/crypto/sender_registry.hpp"

#include "zarn/common/runtime/process.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace uvo::crypto {

namespace {

struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<const RoomSender>> rooms;
};

// One per process (see zarn::runtime::ForkLocal), never destroyed: rooms may be released while
// the process exits. A child made by fork, whose rooms are all its own, leaves the parent's
// registry, whose lock a pool thread may have held at the fork, behind untouched.
constinit zarn::runtime::ForkLocal<Registry> g_registry;

Registry& registry() { return g_registry.get(); }

}  // namespace

void room_sender_registry_insert(std::uint64_t room_ref, const SharedRoomSender& sender) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.rooms.insert_or_assign(room_ref, sender);
}

void room_sender_registry_remove(std::uint64_t room_ref) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.rooms.erase(room_ref);
}

SharedRoomSender room_sender_registry_get(std::uint64_t room_ref) {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.rooms.find(room_ref);
    return it == r.rooms.end() ? nullptr : it->second.lock();
}

}  // namespace uvo::crypto
