#include "uvo/crypto/peer_keys.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/fatal.hpp"
#include "zarn/common/runtime/oneshot.hpp"
#include "zarn/common/runtime/process.hpp"
#include "zarn/common/runtime/thread_name.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace uvo::crypto {

namespace {

// Derivations the key thread makes for one room before it turns to the next (about 5 ms).
constexpr std::size_t kDerivationsPerTurn = 32;

bool salt_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The salts of one waiting room, derived a turn at a time.
struct Work {
    Work(MasterKeyRef m, std::vector<Salt> s, zarn::runtime::OneshotSender<std::vector<AeadKeyBytes>> d)
        : master(std::move(m)), salts(std::move(s)), done(std::move(d)) {
        keys.reserve(salts.size());
    }
    const MasterKeyRef master;
    const std::vector<Salt> salts;
    std::vector<AeadKeyBytes> keys;  // one per salt at most (reserved); the key thread's alone until it sends them
    std::atomic<bool> abandoned{false};
    // Why the key thread gave the work up, written before it drops `done` (whose lock orders the two).
    std::string failure;
    zarn::runtime::OneshotSender<std::vector<AeadKeyBytes>> done;
};

class KeyThread;
constinit zarn::runtime::ForkLocal<KeyThread> g_key_thread;

// One thread for the process (see runtime::ForkLocal), started on first use and deliberately
// never destroyed, so that no exit-time destructor waits for it. Its queue holds one piece of
// work per waiting room (a room waits for one message at a time), each no larger than one
// message's salts. A child made by fork starts one of its own on first use; the parent's (whose
// lock another thread may have held at the fork) stays behind there untouched. At exit it stops at its next
// derivation (see pbkdf2_sha256); no exception leaves its top.
class KeyThread {
public:
    static KeyThread& get() {
        // Work submitted by others before the thread starts waits in the queue for it.
        return g_key_thread.get([](const KeyThread*) { return std::make_unique<KeyThread>(); }, [](KeyThread& t) {
            try {
                std::thread([&t] { t.run(); }).detach();
            } catch (const std::system_error& e) {
                zarn::core::fatal(std::string("failed to spawn the key thread: ") + e.what());
            }
        });
    }

    void submit(std::shared_ptr<Work> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

private:
    void run() {
        zarn::runtime::name_this_thread("vesk-keys");
        for (;;) {
            std::shared_ptr<Work> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                if (turn(*work)) {
                    std::lock_guard lock(mutex_);
                    queue_.push_back(std::move(work));
                }
            } catch (const std::exception& e) {
                give_up(*work, e.what());
            } catch (...) {
                zarn::runtime::rethrow_thread_exit();
                give_up(*work, "unknown C++ exception");
            }
        }
    }

    // One turn of `work`; true when some of it is left for a later turn.
    static bool turn(Work& work) {
        const std::size_t end = std::min(work.keys.size() + kDerivationsPerTurn, work.salts.size());
        while (work.keys.size() < end && !work.abandoned.load(std::memory_order_acquire)) {
            work.keys.push_back(derive_peer_key_bytes(*work.master, work.salts[work.keys.size()]));
        }
        if (work.abandoned.load(std::memory_order_acquire)) return false;
        if (work.keys.size() == work.salts.size()) {
            work.done.send(std::move(work.keys));
            return false;
        }
        return true;
    }

    // Ends `work` without its keys; the awaiting room sees why.
    static void give_up(Work& work, const char* why) noexcept {
        try {
            work.failure = why;
        } catch (...) {
            // No memory: the room then sees its keys dropped, without the reason.
        }
        auto dropped = std::move(work.done);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    // Bounded by the rooms that wait (see above); a piece whose room stopped waiting leaves at its
    // next turn without a derivation.
    std::deque<std::shared_ptr<Work>> queue_;
};

}  // namespace

const AeadKeyBytes* PreparedKeys::find(std::span<const std::uint8_t> salt) const {
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), salt,
                                     [](const auto& entry, std::span<const std::uint8_t> s) {
                                         return salt_less(entry.first, s);
                                     });
    if (it == keys_.end() || salt_less(salt, it->first)) return nullptr;
    return &it->second;
}

void PreparedKeys::add(std::vector<Salt> salts, std::vector<AeadKeyBytes> keys) {
    const std::size_t n = std::min(salts.size(), keys.size());
    keys_.reserve(keys_.size() + n);
    for (std::size_t i = 0; i < n; ++i) keys_.emplace_back(std::move(salts[i]), keys[i]);
    std::stable_sort(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) { return salt_less(a.first, b.first); });
    keys_.erase(std::unique(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                keys_.end());
}

std::vector<AeadKeyBytes> derive_peer_keys(const MasterKey& master, std::span<const Salt> salts) {
    std::vector<AeadKeyBytes> keys;
    keys.reserve(salts.size());
    for (const Salt& salt : salts) keys.push_back(derive_peer_key_bytes(master, salt));
    return keys;
}

asio::awaitable<std::vector<AeadKeyBytes>> derive_peer_keys_elsewhere(MasterKeyRef master, std::vector<Salt> salts) {
    auto [done, keys] = zarn::runtime::make_oneshot<std::vector<AeadKeyBytes>>();
    auto work = std::make_shared<Work>(std::move(master), std::move(salts), std::move(done));
    // Whichever way this coroutine ends, the key thread then stops on this work.
    struct Abandon {
        Work& work;
        ~Abandon() { work.abandoned.store(true, std::memory_order_release); }
    } abandon{*work};
    KeyThread::get().submit(work);
    std::optional<std::vector<AeadKeyBytes>> derived = co_await keys.recv();
    // The key thread drops a piece of work without its keys only once it has been abandoned, or
    // when a derivation failed.
    if (!derived) {
        if (!work->failure.empty()) zarn::core::fatal(work->failure);
        throw std::logic_error("peer keys were dropped while awaited");
    }
    co_return std::move(*derived);
}

void unique_salts(std::vector<Salt>& salts) {
    std::sort(salts.begin(), salts.end(), [](const Salt& a, const Salt& b) { return salt_less(a, b); });
    salts.erase(std::unique(salts.begin(), salts.end()), salts.end());
}

}  // namespace uvo::crypto
