// The out-of-memory score writer behind qel_oom_adjust, with its two files as arguments.
#pragma once

namespace qel {

// Writes score to score_adj_path, or to oom_adj_path on the older -17..15 scale when the first
// cannot be opened. 0, or -1 when neither opens or the write or close fails.
int oom_adjust_files(const char* score_adj_path, const char* oom_adj_path, int score);

}  // namespace qel
