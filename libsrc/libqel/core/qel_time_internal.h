// Clock choice shared by the clocks and the start-up call; internal to the library.
#pragma once

extern "C" {
// 1 once qel_init has found CLOCK_MONOTONIC_COARSE; written once at start-up, then only read.
extern int clock_nonotonic_coarse;
}
