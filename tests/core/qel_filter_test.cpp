// qel::WordFilter: adding words, gap-tolerant matching and masking, word lists from files with
// reloading, and the chat-line filter with its list "mask.txt" beside the executable.
#include "qel/qel_filter.h"

#include <gtest/gtest.h>
#include <libgen.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qel/qel_log.h"
#include "qel/qel_smartptr.h"
#include "support/log_capture.h"

namespace {

using qel::WordFilter;

struct Replaced {
  std::wstring text;
  int result;
};

Replaced run(const WordFilter& f, std::wstring text) {
  const int r = f.replace(text.empty() ? nullptr : &text[0], static_cast<unsigned>(text.size()), L'*');
  return {text, r};
}

void expect_replace(const WordFilter& f, const std::wstring& in, const std::wstring& out, int result) {
  const Replaced r = run(f, in);
  EXPECT_EQ(out, r.text) << "input " << std::string(in.begin(), in.end());
  EXPECT_EQ(result, r.result) << "input " << std::string(in.begin(), in.end());
}

int add(WordFilter& f, const std::wstring& w, WordFilter::OKT_FILTER kind = WordFilter::OKT_FILTER_MASK) {
  return f.add(w.c_str(), static_cast<unsigned>(w.size()), kind);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel_filter_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

// ---- matching ----

TEST(WordFilterReplace, GapsOfUpToThreeCharacters) {
  WordFilter f;
  ASSERT_EQ(0, add(f, L"bad"));
  ASSERT_EQ(0, add(f, L"x"));
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
    int result;
  } cases[] = {
      {L"bad", L"***", 3},
      {L"b_a_d", L"*_*_*", 3},
      {L"b123a123d", L"*123*123*", 3},  // three inserted characters still match
      {L"b1234ad", L"b1234ad", 0},      // four expire the match
      {L"ba123!d", L"ba123!d", 0},
      {L"so bad.", L"so ***.", 3},
      {L"xyx", L"*y*", 2},
      {L"b_ax_d", L"b_a*_d", 1},        // a one-letter hit ends the matches in progress
      {L"da b", L"da b", 0},
      {L"\xFEFF" L"bad", L"\xFEFF***", 3},  // a leading byte-order mark is passed over
  };
  for (const Case& c : cases) expect_replace(f, c.in, c.out, c.result);

  EXPECT_EQ(-1, f.replace(nullptr, 3, L'*'));
  std::wstring t = L"bad";
  EXPECT_EQ(-1, f.replace(&t[0], 0, L'*'));
  std::wstring bom = L"\xFEFF";
  EXPECT_EQ(-1, f.replace(&bom[0], 1, L'*'));
}

TEST(WordFilterReplace, RefusingWordsStopTheWholeText) {
  WordFilter f;
  ASSERT_EQ(0, add(f, L"evil", WordFilter::OKT_FILTER_REFUSE));
  ASSERT_EQ(0, add(f, L"#", WordFilter::OKT_FILTER_REFUSE));
  ASSERT_EQ(0, add(f, L"bad"));
  expect_replace(f, L"bad e-v-i-l", L"*** e-v-i-l", 1);
  expect_replace(f, L"evi bad", L"evi ***", 3);
  expect_replace(f, L"a # b", L"a # b", 1);
}

TEST(WordFilterReplace, MatchesNeverMaskOutsideTheirSpan) {
  WordFilter f;
  ASSERT_EQ(0, add(f, L"abcdefghi"));
  ASSERT_EQ(0, add(f, L"jklmnopqrs"));
  // Nine letters over exactly 33 positions: the widest span the position mask records.
  expect_replace(f, L"a---b---c---d---e---f---g---h---i", L"*---*---*---*---*---*---*---*---*", 9);
  // Ten letters over 36 positions: the last letter lies 35 positions behind the first, beyond
  // the mask; the match is dropped rather than wrapping onto the inserted '-' at position 3.
  const std::wstring wide = L"j---k---l---m---n---o---p---q---r--s";
  expect_replace(f, wide, wide, 0);
}

// ---- the word list ----

TEST(WordFilterAdd, LengthsPrefixesAndMarks) {
  WordFilter f;
  EXPECT_EQ(-1, f.add(nullptr, 3, WordFilter::OKT_FILTER_MASK));
  EXPECT_EQ(-1, add(f, L""));
  EXPECT_EQ(-1, add(f, std::wstring(33, L'q')));
  EXPECT_EQ(-1, add(f, L"\xFEFF"));
  EXPECT_EQ(0, add(f, std::wstring(32, L'q')));
  EXPECT_EQ(-1, f.add(L"\0\0", 2, WordFilter::OKT_FILTER_MASK));

  // Trailing zeros are not part of the word; a byte-order mark in front is dropped.
  EXPECT_EQ(0, f.add(L"ab\0\0", 4, WordFilter::OKT_FILTER_MASK));
  EXPECT_EQ(0, add(f, L"\xFEFF" L"cd"));
  expect_replace(f, L"ab cd", L"** **", 4);

  // A word that begins a listed word with the same first letter counts as present.
  EXPECT_EQ(0, add(f, L"mnop"));
  EXPECT_EQ(0, add(f, L"mno"));
  expect_replace(f, L"mno", L"mno", 0);
}

TEST(WordFilterAdd, PrefixesInListOrder) {
  const _qlg_level saved = qlg_getlevel();
  qlg_setlevel(1);
  vexo_test::LogCapture capture;
  WordFilter longer_first, shorter_first;
  EXPECT_EQ(0, longer_first.load("\xEF\xBB\xBF" "abcd abc"));
  EXPECT_EQ(0, shorter_first.load("\xEF\xBB\xBF" "abc abcd"));
  qlg_setlevel(saved);
  // The prefix after its longer word adds nothing; the longer word after its prefix is added.
  EXPECT_EQ((std::vector<std::string>{"filter size:1", "filter size:2"}), [&] {
    std::vector<std::string> sizes;
    for (const std::string& l : capture.lines())
      if (l.find("filter size:") != std::string::npos) sizes.push_back(l.substr(l.find("filter size:"), 13));
    return sizes;
  }());
  expect_replace(longer_first, L"abc", L"abc", 0);
  expect_replace(shorter_first, L"abc", L"***", 3);
}

TEST(WordFilterAdd, PoolGrowsAndClearEmpties) {
  WordFilter f;
  // 300 words of 12 characters take 3900 pool characters, beyond the first 2048.
  std::vector<std::wstring> words;
  for (int i = 0; i < 300; ++i) {
    std::wstring w = L"w" + std::to_wstring(100000 + i) + L"zzzzz";
    ASSERT_EQ(0, add(f, w));
    words.push_back(w);
  }
  for (const std::wstring& w : {words.front(), words[170], words.back()})
    expect_replace(f, L"<" + w + L">", L"<" + std::wstring(w.size(), L'*') + L">", static_cast<int>(w.size()));

  f.clear();
  expect_replace(f, words.front(), words.front(), 0);
  ASSERT_EQ(0, add(f, L"bad"));
  expect_replace(f, L"bad", L"***", 3);
}

TEST_F(TempDir, ListsLoadFromFilesAndLogTheirWords) {
  const _qlg_level saved = qlg_getlevel();
  qlg_setlevel(1);
  vexo_test::LogCapture capture;
  WordFilter f;
  const std::string path = write("list.txt", "\xEF\xBB\xBF" "bad\tworse\r\n坏蛋  \n" + std::string(33, 'q') + "\n");
  const int r = f.load(path.c_str());
  qlg_setlevel(saved);
  EXPECT_EQ(0, r);
  expect_replace(f, L"so bad, worse: 坏-蛋", L"so ***, *****: *-*", 10);
  EXPECT_EQ(1u, capture.count("filter:\xEF\xBB\xBF" "bad ret:4"));
  EXPECT_EQ(1u, capture.count("filter:worse ret:5"));
  EXPECT_EQ(1u, capture.count("filter:坏蛋 ret:2"));
  // The over-long word is refused with a soft assertion; the other three are indexed.
  EXPECT_EQ(1u, capture.count("assertion failed for 'ret0 >= 0'"));
  EXPECT_EQ(1u, capture.count("filter size:3"));
}

TEST_F(TempDir, ReloadsAWatchedList) {
  const std::string path = write("mask.txt", "bad\n");
  struct timeval t1[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), t1));
  qel::SmartPtr<WordFilter> f(new WordFilter());
  ASSERT_EQ(0, f->load(path.c_str()));
  EXPECT_FALSE(f->isChanged(path.c_str()));
  expect_replace(*f, L"bad evil", L"*** evil", 3);

  write("mask.txt", "evil\n");
  struct timeval t2[2] = {{1700000060, 0}, {1700000060, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), t2));
  ASSERT_TRUE(f->isChanged(path.c_str()));
  f->clear();
  ASSERT_EQ(0, f->load(path.c_str()));
  EXPECT_FALSE(f->isChanged(path.c_str()));
  expect_replace(*f, L"bad evil", L"bad ****", 4);

  // Loading without clearing adds to the list.
  EXPECT_EQ(0, f->load("<bad>"));
  expect_replace(*f, L"<bad> evil", L"***** ****", 9);
}

// ---- the chat-line filter ----

// simple_filter reads "mask.txt" beside the executable once, on its first call.
class SimpleFilter : public ::testing::Test {
 protected:
  static std::string mask_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    return std::string(dirname(buf)) + "/mask.txt";
  }
  static void SetUpTestSuite() {
    std::ofstream(mask_path(), std::ios::binary) << "bad\n坏蛋\nword\n";
    // The first call reads the list; it stays for the life of the process.
    WordFilter::simple_filter("x", nullptr);
    std::filesystem::remove(mask_path());
  }
};

TEST_F(SimpleFilter, DigitAllowanceInTheMessagePart) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1234567", "123****"},
      {"QoO1", "QoO*"},  // letters that read as digits count too
      {"１２３４", "１２３*"},
      {"call 12 then 3 and 4", "call 12 then 3 and *"},
      // Only the part between the last two separators is scanned.
      {"007┃tel 1234567┃999", "007┃tel 123****┃999"},
      {"007┃1234567", "007┃*******"},  // one separator: the whole line
      {"┃1234┃", "┃123*┃"},            // a separator at position 0 does not open a part
      {"a.b", "a**"},
      {"好。吗?x", "好****"},  // a mark and the character after it
      {"[/12]x", "[/12]x"},
      {"[/1234567]", "[/1234567]"},
      {"[12345", "[1234*"},  // the character after '[' is not examined
      {"", ""},
  };
  for (const Case& c : cases) {
    int count = -7;
    EXPECT_EQ(c.out, WordFilter::simple_filter(c.in, &count)) << c.in;
    EXPECT_EQ(-7, count) << c.in;
  }
}

TEST_F(SimpleFilter, ListedWordsAnywhereInTheLine) {
  int count = 0;
  EXPECT_EQ("a┃so *-*-*┃", WordFilter::simple_filter("a┃so b-a-d┃", &count));
  EXPECT_EQ(3, count);
  count = 0;
  EXPECT_EQ("***┃hi ** 1┃", WordFilter::simple_filter("bad┃hi 坏蛋 1┃", &count));
  EXPECT_EQ(5, count);
  EXPECT_EQ("color****s", WordFilter::simple_filter("colorwords", nullptr));
  // The colour-word command is passed through untouched.
  EXPECT_EQ("colorword=", WordFilter::simple_filter("colorword=", &count));
  EXPECT_EQ("x┃color****=", WordFilter::simple_filter("x┃colorword=", nullptr));
}

TEST_F(SimpleFilter, UnconvertibleLinesStayUnchanged) {
  const std::string bad = "\xff 1234567 bad";
  int count = -7;
  EXPECT_EQ(bad, WordFilter::simple_filter(bad, &count));
  EXPECT_EQ(-7, count);
}

}  // namespace
