#include "zarn/common/runtime/liveness.hpp"

#include <algorithm>

namespace zarn::runtime {

namespace {
class LivenessService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit LivenessService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), state(std::make_shared<Liveness>()) {}
    void shutdown() override {
        std::vector<std::weak_ptr<Releasable>> releasables;
        {
            std::lock_guard lock(state->mutex);
            state->alive = false;
            releasables.swap(state->releasables);
        }
        for (auto& w : releasables)
            if (auto r = w.lock()) r->release_io();
    }
    std::shared_ptr<Liveness> state;
};
}  // namespace

void Liveness::enlist(std::weak_ptr<Releasable> r) {
    std::lock_guard lock(mutex);
    if (!alive) return;
    std::erase_if(releasables, [](const auto& w) { return w.expired(); });
    releasables.push_back(std::move(r));
}

std::shared_ptr<Liveness> liveness_of(asio::execution_context& ctx) {
    // Each wait asks for its context's liveness; remember the last one of this thread. A
    // context later built at the same address cannot be mistaken for it: the remembered
    // one is no longer alive then.
    thread_local asio::execution_context* last_ctx = nullptr;
    thread_local std::shared_ptr<Liveness> last;
    if (last_ctx == &ctx && last) {
        std::lock_guard lock(last->mutex);
        if (last->alive) return last;
    }
    last = asio::use_service<LivenessService>(ctx).state;
    last_ctx = &ctx;
    return last;
}

}  // namespace zarn::runtime
