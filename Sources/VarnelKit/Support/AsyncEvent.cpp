/*
 * Gives coroutines a one-shot flag to wait on. A timer that never expires holds the waiters, and
 * set() wakes them all at once by cancelling their waits. Each wait then reads set_, so a wait
 * ended by the task's own cancellation, or by a deadline, returns false.
 */
#include "VarnelKit/Support/AsyncEvent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnel {

namespace asio = boost::asio;

// The timer never expires on its own: cancelling its waits is how set() wakes them.
AsyncEvent::AsyncEvent(const asio::any_io_executor& executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

void AsyncEvent::set() {
    // set_ becomes true before the cancel, so every woken waiter reads true.
    set_ = true;
    timer_.cancel();
}

asio::awaitable<bool> AsyncEvent::wait() {
    if (set_) co_return true;
    const auto state = co_await asio::this_coro::cancellation_state;
    // A cancellation emitted before the wait began would not reach it, so that wait could only end
    // with set().
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return set_;
}

asio::awaitable<bool> AsyncEvent::waitFor(asio::steady_timer::duration limit) {
    if (set_) co_return true;
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    // The first to end cancels the other's wait alone; other waiters of the event wait on.
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto group = asio::experimental::make_parallel_group(timer_.async_wait(asio::deferred),
                                                         deadline.async_wait(asio::deferred));
    (void)co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return set_;
}

asio::awaitable<void> AsyncEvent::waitIgnoringCancellation() {
    while (!set_) {
        (void)co_await timer_.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    }
}

} // namespace varnel
