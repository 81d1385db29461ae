#pragma once

#include "HangBound.hpp"
#include "VarnelKit/Support/AgentLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace varnel::testing {

// The error of type E that `body` throws; records a test failure and gives none when it throws
// nothing or something else.
template <class E, class F> std::optional<E> thrownBy(F&& body) {
    try {
        body();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "expected an error";
    return std::nullopt;
}

// The same for an awaitable run on the loop.
template <class E, class T> std::optional<E> thrownBy(AgentLoop& loop, Awaitable<T> call) {
    return thrownBy<E>([&] { loop.blockOn(std::move(call)); });
}

// Whether `condition`, asked every 2 ms, holds within the limit: for state another thread changes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration limit = hangBound) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Holds work open until the test opens it, so that what the test checks meanwhile (where the
// work runs, what else gets through, what a limit does to it) cannot turn on how fast the machine
// is. Opened by its destruction too, so that a test that fails early leaves nothing held. Share it
// (std::shared_ptr) with work that may outlive the test's scope.
class Gate {
public:
    Gate() : opened_(promise_.get_future().share()) {}
    ~Gate() { open(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void open() {
        if (!isOpen_.exchange(true)) promise_.set_value();
    }
    bool isOpen() const { return isOpen_.load(); }
    // Waits until the gate is open, or for at most `limit` (a hang bound: held work that nobody
    // releases then ends instead of hanging the test); whether it was opened.
    bool waitFor(std::chrono::steady_clock::duration limit = hangBound) const {
        return opened_.wait_for(limit) == std::future_status::ready;
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_;
    std::atomic<bool> isOpen_{false};
};

// Returns once the loop has run everything handed to it before the call (a cancel a task posted,
// work another thread posted): a point from which the loop has seen it.
inline void loopBarrier(AgentLoop& loop) {
    loop.blockOn([]() -> Awaitable<void> { co_return; }());
}

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Unset for the scope.
    explicit ScopedEnvironment(const char* name) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

} // namespace varnel::testing
