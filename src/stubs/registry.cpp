/*
 * Holds one process-wide lock-free list per record type: submit links a record in front of the
 * current head by compare-and-swap, and the three readers hand back that head.
 */
#include "src/stubs/records.hpp"

namespace vesk::stubs {

namespace {

template <class R>
std::atomic<const R*>& head() noexcept {
    static std::atomic<const R*> h{nullptr};
    return h;
}

template <class R>
void push(R& r) noexcept {
    auto& h = head<R>();
    const R* cur = h.load(std::memory_order_relaxed);
    do {
        // Set again on every retry, because a failed exchange reloads cur with the head another
        // thread put there.
        r.next = cur;
    } while (!h.compare_exchange_weak(cur, &r, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace

void submit(ClassRecord& r) noexcept { push(r); }
void submit(EnumRecord& r) noexcept { push(r); }
void submit(MethodBlock& r) noexcept { push(r); }

const ClassRecord* class_records() noexcept { return head<ClassRecord>().load(std::memory_order_acquire); }
const EnumRecord* enum_records() noexcept { return head<EnumRecord>().load(std::memory_order_acquire); }
const MethodBlock* method_blocks() noexcept { return head<MethodBlock>().load(std::memory_order_acquire); }

}  // namespace vesk::stubs
