#pragma once

#include "HangBound.hpp"
#include "VarnelKit/Support/Blocking.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace varnel::testing {

// Keeps every thread of a loop's blocking pool busy until let go, so that work handed to the pool
// meanwhile waits in its queue. The pool takes what other threads (the loop's, the test's) hand it
// in the order it was handed over: a hold posted after some work is taken only once that work has
// run, which lets a test run exactly the work already queued and then hold the pool again (step).
class BlockingPoolHold {
public:
    // The loop's pool has four threads (Blocking.cpp).
    static constexpr std::size_t threads = 4;

    explicit BlockingPoolHold(const Executor& loopExecutor) : executor_(loopExecutor) {
        for (std::size_t i = 0; i < threads; ++i)
            holdOne();
    }
    ~BlockingPoolHold() { releaseAll(); }
    BlockingPoolHold(const BlockingPoolHold&) = delete;
    BlockingPoolHold& operator=(const BlockingPoolHold&) = delete;

    // True once every thread of the pool is held; false when that took longer than a hang.
    bool allHeld() { return waitForStarted(threads); }

    // Lets one thread go, to run what is queued on the pool now, and holds the pool again behind
    // it. True once that thread is held again, that is once the work queued before has run.
    bool step() {
        const std::size_t before = started();
        holdOne();
        releaseOne();
        return waitForStarted(before + 1);
    }

    // Lets the oldest held thread go for good: it runs what is queued, and what comes after.
    void releaseOne() {
        std::lock_guard lock(state_->mutex);
        ++state_->released;
        state_->changed.notify_all();
    }

    void releaseAll() {
        std::lock_guard lock(state_->mutex);
        state_->released = state_->posted;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t posted = 0;   // holds handed to the pool
        std::size_t started = 0;  // holds a thread has taken
        std::size_t released = 0; // holds let go, oldest first
    };

    void holdOne() {
        std::size_t number = 0;
        {
            std::lock_guard lock(state_->mutex);
            number = state_->posted++;
        }
        boost::asio::post(blockingPool(executor_), [state = state_, number] {
            std::unique_lock lock(state->mutex);
            ++state->started;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released > number; });
        });
    }
    std::size_t started() {
        std::lock_guard lock(state_->mutex);
        return state_->started;
    }
    bool waitForStarted(std::size_t count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, hangBound, [&] { return state_->started >= count; });
    }

    Executor executor_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace varnel::testing
