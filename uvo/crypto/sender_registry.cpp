#include "uvo/crypto/sender_registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace uvo::crypto {

namespace {

struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<const RoomSender>> rooms;
};

// Never destroyed: rooms may be released while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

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
