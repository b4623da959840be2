// The word filter: word pool and index, the gap-tolerant matcher and the chat-line filter.
// A filter is used by one thread at a time; replace only reads it.
#include "qel/qel_filter.h"

#include <string.h>

#include <vector>

#include "qel/qel_charset.h"
#include "qel/qel_log.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_string.h"

namespace qel {

static const uint32_t kInitialPool = 2048;

int WordFilter::match_context::feed(const wchar_t* pool, const wchar_t* text, unsigned pos) {
  if (pos - last > kMaxGap) return -1;
  if (text[pos] != pool[word->offset + matched]) return 0;
  // Bit k records position first + k + 1; a match reaching further cannot be recorded, and a
  // wrapped bit would mask a character outside the word.
  const unsigned k = pos - first - 1;
  if (k >= 32) return -1;
  mask |= 1u << k;
  last = pos;
  ++matched;
  return matched == word->len ? 1 : 0;
}

WordFilter::WordFilter()
    : pool_(new wchar_t[kInitialPool]()), pool_use_(0), pool_size_(kInitialPool) {}

WordFilter::~WordFilter() { delete[] pool_; }

WordFilter& WordFilter::clear() {
  index_.clear();
  wmemset(pool_, 0, pool_size_);
  pool_use_ = 0;
  return *this;
}

int WordFilter::add(const wchar_t* word, unsigned len, OKT_FILTER kind) {
  if (!word) return -1;
  while (len > 0 && word[len - 1] == 0) --len;
  if (len == 0 || len > kMaxWord) return -1;
  if (word[0] == 0xFEFF) {
    ++word;
    --len;
    if (len == 0) return -1;
  }
  auto range = index_.equal_range(word[0]);
  for (auto it = range.first; it != range.second; ++it) {
    // The stored terminator ends the comparison, so a longer new word differs.
    if (wcsncmp(pool_ + it->second.offset, word, len) == 0) return 0;
  }
  if (pool_use_ + len + 1 > pool_size_) {
    uint32_t size = pool_size_;
    while (pool_use_ + len + 1 > size) size *= 2;
    wchar_t* pool = new wchar_t[size]();
    wmemcpy(pool, pool_, pool_use_);
    delete[] pool_;
    pool_ = pool;
    pool_size_ = size;
  }
  wmemcpy(pool_ + pool_use_, word, len);
  pool_[pool_use_ + len] = 0;
  index_.insert({word[0], filter_string{pool_use_, len, kind}});
  pool_use_ += len + 1;
  return 0;
}

int WordFilter::replace(wchar_t* text, unsigned len, wchar_t mask) const {
  if (!text || len == 0) return -1;
  if (text[0] == 0xFEFF) {
    ++text;
    --len;
    if (len == 0) return -1;
  }
  std::multimap<wchar_t, match_context> active;
  int count = 0;
  for (unsigned p = 0; p < len; ++p) {
    const wchar_t c = text[p];
    for (auto it = active.begin(); it != active.end();) {
      match_context& m = it->second;
      const int r = m.feed(pool_, text, p);
      if (r == 0) {
        ++it;
        continue;
      }
      if (r == 1) {
        if (m.word->kind == OKT_FILTER_REFUSE) return 1;
        text[m.first] = mask;
        ++count;
        for (unsigned k = 0; k < 32; ++k) {
          if (m.mask & (1u << k)) {
            text[m.first + k + 1] = mask;
            ++count;
          }
        }
      }
      it = active.erase(it);
    }
    auto range = index_.equal_range(c);
    for (auto it = range.first; it != range.second; ++it) {
      const filter_string& w = it->second;
      if (pool_[w.offset + 1] == 0) {
        if (w.kind == OKT_FILTER_REFUSE) return 1;
        text[p] = mask;
        ++count;
        active.clear();
        break;
      }
      active.insert({pool_[w.offset + 1], match_context{&w, p, p, 0, 1}});
    }
  }
  return count;
}

}  // namespace qel

namespace qel {

static const char* const kSourceFile = "libsrc/libqel/core/qel_filter";
// Digit-like characters a message part may hold before the rest are masked.
static const int NUM_ALLOWED = 2;

int WordFilter::processContent(const unsigned char* data, unsigned len) {
  const std::string text(reinterpret_cast<const char*>(data), len);
  for (const std::string& word : split(text.c_str(), "\t\r\n ")) {
    if (word.empty()) continue;
    std::vector<wchar_t> wide(word.size() + 16);
    const int ret = CharacterConvertor::utf8_to_wchart(word.data(), word.size(), wide.data(), wide.size());
    if (ret < 0) {
      QLG_ASSERT_FAILED(__func__, kSourceFile, __LINE__, "ret >= 0");
      continue;
    }
    QLG_LOG(1, kSourceFile, __LINE__, "filter:%s ret:%d", word.c_str(), ret);
    const int ret0 = add(wide.data(), static_cast<unsigned>(ret), OKT_FILTER_MASK);
    if (ret0 < 0) QLG_ASSERT_FAILED(__func__, kSourceFile, __LINE__, "ret0 >= 0");
    words_.insert(std::wstring(wide.data(), static_cast<size_t>(ret)));
  }
  QLG_LOG(1, kSourceFile, __LINE__, "filter size:%u", static_cast<unsigned>(index_.size()));
  return 0;
}

// Every character of a UTF-8 list except a leading byte-order mark.
static std::set<wchar_t> _parser_to_set(const char* list) {
  const std::wstring wide = CharacterConvertor::fromUtf8(list);
  std::set<wchar_t> set;
  for (size_t i = 0; i < wide.size(); ++i) {
    if (i == 0 && wide[i] == 0xFEFF) continue;
    set.insert(wide[i]);
  }
  return set;
}

namespace {

// The process-wide state of simple_filter, made on its first call (the static's
// initialisation is thread-safe; afterwards it is only read).
struct SimpleFilterState {
  SimpleFilterState()
      : filter(new WordFilter()),
        separator(0x2503),
        punctuation(_parser_to_set("?．。")),
        digits(_parser_to_set("黑盗脱妹BqQoO1234567890一二三四五六七八九十壹贰叁肆伍陆柒捌玖拾"
                              "１２３４５６７８９０①②③④⑤⑥⑦⑧⑨⒈⒉⒊⒋⒌⒍⒎⒏⒐⑹⑻⑼⒕⒖⒚")) {
    filter->load("mask.txt");
  }
  SmartPtr<WordFilter> filter;
  wchar_t separator;
  std::set<wchar_t> punctuation;
  std::set<wchar_t> digits;
};

}  // namespace

std::string WordFilter::simple_filter(const std::string& line, int* count) {
  if (line.empty()) return line;
  static const SimpleFilterState state;

  std::vector<wchar_t> text(line.size());
  const int ret = CharacterConvertor::utf8_to_wchart(line.data(), line.size(), text.data(), text.size());
  if (ret < 0) return line;
  const unsigned n = static_cast<unsigned>(ret);

  // The message part lies between the last two separators (neither at position 0).
  unsigned begin = 0, end = n;
  for (unsigned e = n; e-- > 1;) {
    if (text[e] != state.separator) continue;
    for (unsigned s = e; s-- > 1;) {
      if (text[s] == state.separator) {
        begin = s + 1;
        end = e;
        break;
      }
    }
    break;
  }
  if (std::wstring(text.data() + begin, n - begin) == L"colorword=") return line;

  // State 0 plain text, 1 after '[', 2 inside a "[/digits]" code.
  int scan = 0;
  bool pending = false;
  int digits = 0;
  for (unsigned i = begin; i < end; ++i) {
    const wchar_t c = text[i];
    if (scan == 1) {
      scan = c == L'/' ? 2 : 0;
    } else if (scan == 2) {
      if (c == L']' || c < L'0' || c > L'9') scan = 0;
    } else if (c == L'[') {
      scan = 1;
      pending = false;
    } else if (pending) {
      pending = false;
      text[i] = L'*';
    } else if (c == L'.' || state.punctuation.count(c)) {
      text[i] = L'*';
      pending = true;
    } else if (state.digits.count(c)) {
      if (digits > NUM_ALLOWED) text[i] = L'*';
      ++digits;
    }
  }

  const int masked = state.filter->replace(text.data(), n, L'*');
  if (masked > 0 && count) *count = masked;

  std::vector<char> out(line.size());
  const int bytes = CharacterConvertor::wchart_to_utf8(text.data(), n, out.data(), out.size());
  if (bytes < 0) return line;
  return std::string(out.data(), static_cast<size_t>(bytes));
}

}  // namespace qel
