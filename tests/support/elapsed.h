// The fine monotonic clock of the tests' duration bounds, and the moments from which the library's
// coarser clocks count; any thread unless said.
#pragma once

#include <uv.h>

#include <chrono>

namespace vexo_test {

using Clock = std::chrono::steady_clock;

// Whole milliseconds from a to b.
long ms_between(Clock::time_point a, Clock::time_point b);

// The most qel_tick can lag the fine clock: one step of the coarse monotonic clock it may read,
// plus its cut to whole milliseconds. A bound on what the library measures with its own tick
// widens by this much.
std::chrono::milliseconds tick_step();

// How far libuv's loop time may lag the fine clock at the moment it is cached: whole milliseconds
// of a clock that may itself be up to a millisecond coarse.
constexpr std::chrono::milliseconds kLoopTimeStep{2};

// On loop's own thread: a moment no later than the one from which libuv counts a timer armed now
// or later on this loop. libuv counts a delay from the loop time it cached when the loop's turn
// began (and that time never goes back), so the moment lies before now by the loop's lag.
Clock::time_point loop_time_origin(uv_loop_t* loop);

}  // namespace vexo_test
