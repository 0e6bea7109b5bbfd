#pragma once

// A biased wait over several sources: a task that serves a watch, a channel and a broadcast
// receiver (and so on) parks once on all of them together and learns which one is ready, the
// first in the given order winning when several are. Nothing is taken from a source: the task
// reads it afterwards (borrow_and_update, try_recv), so a source that loses keeps what it holds.
// One wait costs one parked relay stored in each source, with no task started per source.

#include "kx_datahub/rt/park.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kx_datahub::rt {

// One source of first_ready. `arm` answers, under the source's lock, whether the source is ready
// now; when it is not and a waiter is given, it stores the waiter, to be completed when the
// source becomes ready. `disarm` removes a stored waiter again (no-op when it is gone).
struct WaitSource {
    std::function<bool(const detail::WaiterPtr<Unit>&)> arm;
    std::function<void(const detail::Waiter<Unit>*)> disarm;
};

namespace detail {
// A source over a primitive's state (members `mu` and a vector `waiters`) that is ready when
// `ready(state)` holds.
template <class State, class Ready>
WaitSource listed_source(std::shared_ptr<State> state, Ready ready) {
    return WaitSource{[state, ready](const WaiterPtr<Unit>& w) {
                          std::lock_guard lock(state->mu);
                          if (ready(*state)) {
                              return true;
                          }
                          if (w) {
                              state->waiters.push_back(w);
                          }
                          return false;
                      },
                      [state](const Waiter<Unit>* w) {
                          std::lock_guard lock(state->mu);
                          erase_waiter(state->waiters, w);
                      }};
}
} // namespace detail

// The index of the first ready source, in the order given; waits until one is ready.
// Cancellable: a cancelled wait leaves every source as it was.
Task<std::size_t> first_ready(std::vector<WaitSource> sources);

} // namespace kx_datahub::rt
