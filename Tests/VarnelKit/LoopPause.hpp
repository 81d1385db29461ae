#pragma once

#include "HangBound.hpp"
#include "VarnelKit/Support/AgentLoop.hpp"
#include "VarnelKit/Support/Task.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>

namespace varnel::testing {

// Whether the loop runs a probe posted to it within `limit` (a hang bound). Asked while the test
// holds work open (a latch the work waits at), it tells whether that work is off the loop, whatever
// the machine's load: work held on the loop's own thread keeps the probe from ever running.
inline bool loopAnswersAProbe(AgentLoop& loop, std::chrono::steady_clock::duration limit = hangBound) {
    auto answered = std::make_shared<std::promise<void>>();
    auto answer = answered->get_future();
    boost::asio::post(loop.context(), [answered] { answered->set_value(); });
    return answer.wait_for(limit) == std::future_status::ready;
}

// The longest pause between the loop's turns while `work` runs on the calling thread: a timer
// ticks every millisecond on the loop and notes how late each tick comes.
template <class Work> std::chrono::steady_clock::duration longestLoopPause(AgentLoop& loop, Work work) {
    using Clock = std::chrono::steady_clock;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto longest = std::make_shared<std::atomic<Clock::rep>>(0);
    auto ticking = boost::asio::co_spawn(
        loop.executor(),
        [](std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<std::atomic<Clock::rep>> longest) -> Awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            auto last = Clock::now();
            while (!done->load()) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(boost::asio::use_awaitable);
                const auto now = Clock::now();
                longest->store(std::max(longest->load(), (now - last).count()));
                last = now;
            }
        }(done, longest),
        boost::asio::use_future);
    work();
    done->store(true);
    ticking.get();
    return Clock::duration(longest->load());
}

} // namespace varnel::testing
