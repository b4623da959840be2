// Internals shared by the hub's sources: the order of a source's tag set and the merging of
// duplicate positions in a group write. Pure functions; any thread.
#pragma once

#include <stdint.h>

#include <exception>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "VexoRtData.h"

// Source file text of the hub's log lines.
extern const char kVexoRtDataFile[];

// Orders tags by namespace index, then identifier (byte-wise, a proper prefix first); also
// compares a tag with a (namespace, identifier) key either way, so the set is searched by key.
struct VexoRtDataTagPtrCompare {
  using is_transparent = void;
  using Key = std::pair<uint16_t, std::string_view>;

  bool operator()(const VexoRtDataTagPtr& lhs, const VexoRtDataTagPtr& rhs) const;
  bool operator()(const VexoRtDataTagPtr& lhs, const Key& rhs) const;
  bool operator()(const Key& lhs, const VexoRtDataTagPtr& rhs) const;
};

using VexoRtDataTagSet = std::set<VexoRtDataTagPtr, VexoRtDataTagPtrCompare>;

namespace vexo_detail {

// Equal values, NaN included, let an earlier duplicate position share the write result.
bool writeValuesEqual(double a, double b);
// Marks earlier duplicate positions whose value differs from the one written with 0x8101000F
// and unmaps them.
void markSupersededWriteResults(int* results, std::vector<int>& write_pos,
                                const std::vector<int>& last_write_positions, const double* values,
                                const std::vector<double>& unique_write_values);
// Copies each unique result to its positions; returns the number of positions copied.
int copyWriteResults(int* results, const std::vector<int>& write_pos, const std::vector<int>& unique_results);

// Logs at level 4 "<func> failed, exception:<what>" for an exception stopped at the C interface.
void logInterfaceException(const char* func, const char* what);

// Runs body and returns its result; an exception (an allocation failure above all) is logged
// and gives failure instead, so that none crosses the C interface.
template <class R, class Body>
R guardedCall(const char* func, R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    logInterfaceException(func, e.what());
  } catch (...) {
    logInterfaceException(func, "unknown");
  }
  return failure;
}

template <class Body>
void guardedCall(const char* func, Body&& body) noexcept {
  guardedCall(func, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace vexo_detail
