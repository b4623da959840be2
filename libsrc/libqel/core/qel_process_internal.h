// The out-of-memory score writer behind qel_oom_adjust, with its two files as arguments, and the
// process markers' test seam.
#pragma once

#include <atomic>

namespace qel {

// Writes score to score_adj_path, or to oom_adj_path on the older -17..15 scale when the first
// cannot be opened. 0, or -1 when neither opens or the write or close fails.
int oom_adjust_files(const char* score_adj_path, const char* oom_adj_path, int score);

namespace process_marker_detail {

// Called, when set, by every marker write between making its temporary file and writing it:
// tests slow marker writes with it. Null in programs. Any thread.
extern std::atomic<void (*)()> write_pause;

}  // namespace process_marker_detail

}  // namespace qel
