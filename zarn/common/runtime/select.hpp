// Waiting on the readiness of several sources at once.
//
// A source is anything with `bool ready()` and `Notifier& notifier()` (Receiver, Event,
// OneshotReceiver). select_random waits until at least one source is ready and returns the
// index of one ready source, chosen at random so that no source starves the others. It
// only waits for readiness and takes nothing: a cancelled select never loses an item, and
// the caller takes the item from the chosen source without waiting.
#pragma once

#include "zarn/common/runtime/notifier.hpp"

#include <array>
#include <cstddef>
#include <random>
#include <tuple>

namespace zarn::runtime {

namespace detail {
size_t random_below(size_t n);
}

template <class... Sources>
asio::awaitable<size_t> select_random(Sources&... sources) {
    constexpr size_t n = sizeof...(Sources);
    static_assert(n > 0);
    for (;;) {
        std::vector<Notifier::Seen> seen{{&sources.notifier(), sources.notifier().version()}...};
        std::array<bool, n> ready{sources.ready()...};
        std::array<size_t, n> ready_idx{};
        size_t count = 0;
        for (size_t i = 0; i < n; ++i)
            if (ready[i]) ready_idx[count++] = i;
        if (count > 0) co_return ready_idx[count == 1 ? 0 : detail::random_below(count)];
        co_await Notifier::wait_any(std::move(seen));
    }
}

}  // namespace zarn::runtime
