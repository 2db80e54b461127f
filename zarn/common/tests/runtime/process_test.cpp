// The process helpers in a child made by fork while another thread of the parent holds a lock.
#include "zarn/common/runtime/process.hpp"

#include "zarn/common/core/fork_held_mutex.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

namespace zarn::runtime {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a child made by fork; its exit status, or -1 when it has not ended within 10 s
// (it is then killed).
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A thread that holds `m` until released.
class Holder {
public:
    explicit Holder(std::mutex& m)
        : thread_([this, &m] {
              std::lock_guard held(m);
              std::unique_lock lock(mutex_);
              holding_ = true;
              changed_.notify_all();
              changed_.wait(lock, [&] { return released_; });
          }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return holding_; });
    }
    ~Holder() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    std::thread thread_;
};

struct State {
    std::mutex mutex;
    int value = 0;
};

TEST(Process, AChildIsNumberedWithoutAnyHookOfItsOwn) {
    // Nothing in this program has asked for a fork hook: the numbering is in place at load.
    const std::uint64_t parent = process_generation();
    EXPECT_EQ(in_child([&] { return process_generation() != parent && made_elsewhere(parent) ? 0 : 1; }), 0);
    EXPECT_FALSE(made_elsewhere(parent));
}

TEST(Process, AChildMakesItsOwnForkLocalAndLeavesTheParentsLockedOneAlone) {
    constinit static ForkLocal<State> local;
    const State* inherited_seen = nullptr;
    auto make = [&](const State* inherited) {
        inherited_seen = inherited;
        auto fresh = std::make_unique<State>();
        fresh->value = inherited ? inherited->value + 1 : 1;
        return fresh;
    };
    State& parents = local.get(make);
    EXPECT_EQ(inherited_seen, nullptr);
    EXPECT_EQ(&local.get(), &parents);
    Holder holder(parents.mutex);
    const int status = in_child([&] {
        State& own = local.get(make);
        if (&own == &parents || inherited_seen != &parents || own.value != 2) return 1;
        std::lock_guard lock(own.mutex);  // the parent's is held by a thread that is not here
        return &local.get() == &own ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(&local.get(), &parents);
}

TEST(Process, ForkLocalIsMadeOnceWhenThreadsRaceForIt) {
    constinit static ForkLocal<State> local;
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    std::vector<State*> seen(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            seen[i] = &local.get([](const State*) { return std::make_unique<State>(); },
                                 [&](State&) { made.fetch_add(1); });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    for (State* s : seen) EXPECT_EQ(s, seen[0]);
}

// A thread inside a fence, holding `m` within it, while a fork comes: the fork waits for the
// fence to end, so the child finds `m` free; new fences wait while the fork is under way, and
// the child enters one of its own.
TEST(Process, AForkWaitsForTheFencesUnderWayAndHoldsNewOnesOff) {
    std::mutex m;
    std::atomic<bool> inside{false};
    std::atomic<bool> left{false};
    std::thread fenced([&] {
        ForkFence fence;
        std::lock_guard lock(m);
        inside = true;
        std::this_thread::sleep_for(200ms);
        left = true;
    });
    while (!inside) std::this_thread::yield();
    // Threads that keep entering fences during the fork (one is about to, as the fork waits).
    std::atomic<bool> stop{false};
    std::thread entering([&] {
        while (!stop) {
            ForkFence fence;
            std::lock_guard lock(m);
        }
    });
    const int status = in_child([&] {
        if (!left) return 1;
        if (!m.try_lock()) return 2;
        m.unlock();
        ForkFence outer;
        ForkFence nested;
        return 0;
    });
    stop = true;
    entering.join();
    fenced.join();
    EXPECT_EQ(status, 0);
    ForkFence after;  // the parent's fences work on after the fork
}

// A fork-held mutex that a thread holds as the fork comes: the fork takes it once the thread
// lets it go, and the child finds it free.
TEST(Process, AForkWaitsForAForkHeldMutexAndTheChildFindsItFree) {
    static core::ForkHeldMutex held;
    std::atomic<bool> holding{false};
    std::atomic<bool> let_go{false};
    std::atomic<bool> done{false};
    std::thread holder([&] {
        {
            std::lock_guard lock(held);
            holding = true;
            std::this_thread::sleep_for(200ms);
            let_go = true;
        }
        // Alive until after the fork (a thread that has ended unjoined is a leak to TSan).
        while (!done) std::this_thread::sleep_for(1ms);
    });
    while (!holding) std::this_thread::yield();
    const int status = in_child([&] {
        if (!let_go) return 1;
        std::lock_guard lock(held);
        return 0;
    });
    done = true;
    holder.join();
    EXPECT_EQ(status, 0);
    std::lock_guard lock(held);  // and so does the parent
}

// A thread inside a fence takes a fork-held mutex while a fork waits for that fence (as a fence
// holder does that emits an event while a sink is installed). The fork's steps come in one
// order, whatever registered its handlers first: it waits for the fences, then takes the
// mutexes, so the thread gets the mutex, ends its fence, and the fork goes on. In the other
// order the fork would hold the mutex the thread waits for, while it waits for the thread. The
// mutex is made here, after everything this program loads has registered its handlers. Run in a
// child of its own, so that a deadlock ends with that child.
TEST(Process, AFenceHolderTakesAForkHeldMutexWhileAForkWaitsForIt) {
    const int status = in_child([] {
        static core::ForkHeldMutex held;
        std::atomic<bool> inside{false};
        std::atomic<bool> forked{false};
        std::thread fenced([&] {
            {
                ForkFence fence;
                inside = true;
                std::this_thread::sleep_for(200ms);  // the fork below comes meanwhile and waits
                std::lock_guard lock(held);
            }
            // Alive until after the fork (a thread that has ended unjoined is a leak to TSan).
            while (!forked) std::this_thread::sleep_for(1ms);
        });
        while (!inside) std::this_thread::yield();
        const pid_t pid = fork();
        if (pid == 0) {
            std::lock_guard lock(held);
            _exit(0);
        }
        forked = true;
        fenced.join();
        int grandchild = 0;
        waitpid(pid, &grandchild, 0);
        return WIFEXITED(grandchild) && WEXITSTATUS(grandchild) == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "-1: the fork and the fence holder waited for each other";
}

}  // namespace
}  // namespace zarn::runtime
