// Whether an io_context still takes work.
//
// Posting to a context that is being destroyed, or destroying an asio object after its
// context, is undefined. Objects that other threads reach (queues, connection handles)
// check the context's Liveness under its mutex before posting to it; objects that own asio
// I/O objects register as Releasable and let go of them when the context shuts down.
#pragma once

#include <asio/execution_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace zarn::runtime {

class Releasable {
public:
    virtual ~Releasable() = default;
    // Called once while the context shuts down: drop every asio object of the context.
    virtual void release_io() = 0;
};

struct Liveness {
    std::mutex mutex;
    bool alive = true;
    std::vector<std::weak_ptr<Releasable>> releasables;

    // Registers `r` to be released at shutdown (no-op once the context is gone).
    void enlist(std::weak_ptr<Releasable> r);
};

// The Liveness of `ctx`, created on first use.
std::shared_ptr<Liveness> liveness_of(asio::execution_context& ctx);

}  // namespace zarn::runtime
