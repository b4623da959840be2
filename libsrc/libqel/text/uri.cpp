// qel::uri over uriparser: the parse result's ranges point into the Impl's own copy of the
// text, which never moves while the Impl lives. One thread at a time.
#include "qel/uri.h"

#include <string.h>

#include <stdexcept>

#include <uriparser/Uri.h>

namespace qel {

struct uri::Impl {
  Impl() : parsed(false) { memset(&parse, 0, sizeof(parse)); }
  ~Impl() {
    if (parsed) uriFreeUriMembersA(&parse);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool within(const UriTextRangeA& range) const;
  std::string_view view(const UriTextRangeA& range) const;

  UriUriA parse;
  std::string text;
  bool parsed;  // parse holds members to free
};

namespace {

bool present(const UriTextRangeA& range) { return range.first != nullptr; }

}  // namespace

// The parser points some empty ranges (an empty last path segment, for one) at a constant of its
// own instead of into the text: such a range yields an empty view and never a length.
bool uri::Impl::within(const UriTextRangeA& range) const {
  const char* begin = text.data();
  const char* end = begin + text.size();
  return range.first && range.afterLast && begin <= range.first && range.first <= range.afterLast &&
         range.afterLast <= end;
}

std::string_view uri::Impl::view(const UriTextRangeA& range) const {
  if (!within(range)) return std::string_view();
  return std::string_view(range.first, static_cast<size_t>(range.afterLast - range.first));
}

uri::uri(const std::string& text) : impl_(new Impl) {
  impl_->text = text;
  const char* first = impl_->text.data();
  if (uriParseSingleUriExA(&impl_->parse, first, first + impl_->text.size(), nullptr) != URI_SUCCESS)
    throw std::invalid_argument("Invalid URI: " + text);  // the parser has freed what it made
  impl_->parsed = true;
}

uri::uri(uri&& other) noexcept = default;
uri& uri::operator=(uri&& other) noexcept = default;
uri::~uri() = default;

bool uri::has_scheme() const { return impl_ && present(impl_->parse.scheme); }
std::string_view uri::scheme() const { return impl_ ? impl_->view(impl_->parse.scheme) : std::string_view(); }
bool uri::has_user_info() const { return impl_ && present(impl_->parse.userInfo); }
std::string_view uri::user_info() const {
  return impl_ ? impl_->view(impl_->parse.userInfo) : std::string_view();
}
bool uri::has_host() const { return impl_ && present(impl_->parse.hostText); }
std::string_view uri::host() const { return impl_ ? impl_->view(impl_->parse.hostText) : std::string_view(); }
bool uri::has_port() const { return impl_ && present(impl_->parse.portText); }
std::string_view uri::port() const { return impl_ ? impl_->view(impl_->parse.portText) : std::string_view(); }
bool uri::has_query() const { return impl_ && present(impl_->parse.query); }
std::string_view uri::query() const { return impl_ ? impl_->view(impl_->parse.query) : std::string_view(); }
bool uri::has_fragment() const { return impl_ && present(impl_->parse.fragment); }
std::string_view uri::fragment() const {
  return impl_ ? impl_->view(impl_->parse.fragment) : std::string_view();
}

bool uri::has_path() const { return impl_ && impl_->parse.pathHead != nullptr; }

std::string_view uri::path() const {
  static const char kRoot[] = "/";
  if (!has_path()) return kRoot;
  const UriPathSegmentA* head = impl_->parse.pathHead;
  if (!impl_->within(head->text) || head->text.first == head->text.afterLast) return kRoot;
  const char* text = impl_->text.data();
  const char* text_end = text + impl_->text.size();
  const char* begin = head->text.first;
  const char* end = head->text.afterLast;
  bool empty_tail = false;
  for (const UriPathSegmentA* seg = head->next; seg; seg = seg->next) {
    empty_tail = seg->text.first == seg->text.afterLast;
    if (!empty_tail && impl_->within(seg->text) && seg->text.afterLast > end) end = seg->text.afterLast;
  }
  // An empty last segment is the '/' that ends the path ("/a/").
  if (empty_tail && end < text_end && *end == '/') ++end;
  if (begin > text && begin[-1] == '/') --begin;
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

std::vector<std::pair<std::string_view, std::string_view>> uri::query_items() const {
  std::vector<std::pair<std::string_view, std::string_view>> items;
  std::string_view q = query();
  size_t pos = 0;
  while (pos < q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view item = q.substr(pos, amp - pos);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) items.emplace_back(item, std::string_view());
    else items.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    pos = amp + 1;
  }
  return items;
}

}  // namespace qel
