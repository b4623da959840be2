// The larger and the smaller of two values of one type; pure functions, any thread.
#pragma once

template <class T>
inline T qel_max(T a, T b) {
  return a < b ? b : a;
}

template <class T>
inline T qel_min(T a, T b) {
  return b < a ? b : a;
}
