// qel::WordFilter: a sensitive-word filter over wide-character text that also finds listed words
// with up to three other characters inserted between their letters, and masks the matched
// letters. A filter is used by one thread at a time; replace only reads the word list.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include <map>
#include <set>
#include <string>

#include "qel/qel_conf.h"

namespace qel {

class WordFilter : public FileMonitor {
 public:
  enum OKT_FILTER {
    OKT_FILTER_MASK = 0,    // overwrite the word's letters
    OKT_FILTER_REFUSE = 1,  // refuse the whole text
  };

  // A listed word: its place in the pool.
  struct filter_string {
    uint32_t offset;
    uint32_t len;
    OKT_FILTER kind;
  };

  // One partial match in progress.
  struct match_context {
    const filter_string* word;  // borrowed from the filter's index
    uint32_t first;             // text position of the word's first character
    uint32_t last;              // text position of the last matched character
    uint32_t mask;              // bit k set: position first + k + 1 matched
    uint32_t matched;           // characters matched so far, at least 1

    // -1 when pos lies more than 4 positions behind the last match (expired) or the match
    // would reach beyond the positions the mask can record; 1 when text[pos] completes the
    // word; else 0.
    int feed(const wchar_t* pool, const wchar_t* text, unsigned pos);
  };

  // Words of 1 to kMaxWord characters; a match spans at most kMaxSpan positions.
  static const unsigned kMaxWord = 32;
  static const unsigned kMaxGap = 4;
  static const unsigned kMaxSpan = 33;

  WordFilter();
  ~WordFilter() override;

  // Empties the index and the pool (the pool keeps its size; the word set is kept).
  WordFilter& clear();
  // 0 when stored or already present (a listed word with the same first letter begins with it),
  // -1 for a null, empty or over-long word.
  int add(const wchar_t* word, unsigned len, OKT_FILTER kind);
  // Overwrites matched letters with mask: the number overwritten, 1 as soon as a word of kind 1
  // is complete, -1 for a null or empty text.
  int replace(wchar_t* text, unsigned len, wchar_t mask) const;
  // Adds the words of a UTF-8 list separated by tab, CR, LF or space; always 0.
  int processContent(const unsigned char* data, unsigned len) override;

  // Masks suspicious punctuation and digit runs in the message part of a UTF-8 chat line and
  // then the words of the list "mask.txt" beside the executable (read on the first call). When
  // count is not null and words were masked, their character count is stored there.
  static std::string simple_filter(const std::string& line, int* count);

 private:
  wchar_t* pool_;       // every word followed by one zero character
  uint32_t pool_use_;   // characters in use, terminators included
  uint32_t pool_size_;  // characters allocated; doubled when a word does not fit
  std::multimap<wchar_t, filter_string> index_;  // by each word's first character
  std::set<std::wstring> words_;                  // every word given to processContent
};

}  // namespace qel
