// Threads as stream_race.h says.
#include "support/stream_race.h"

#include <sys/resource.h>

#include <thread>

#include "qel/qel_tss.h"
#include "support/descriptors.h"
#include "support/object_counts.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace vexo_test {

// Runs act(t, i) on every thread for each item, all threads entering an item together. arrived is
// never reset, so item i opens at (i + 1) * threads: with 4 threads, item 0 waits for 4 arrivals
// and item 1 for 8.
void at_once(int threads, int items, const std::function<void(int thread, int item)>& act) {
  std::atomic<int> arrived{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < items; ++i) {
        ++arrived;
        while (arrived.load() < (i + 1) * threads) std::this_thread::yield();
        act(t, i);
      }
      qel::Tss::releaseGlobal();
    });
  }
  for (std::thread& th : pool) th.join();
}

// Counted before the base class closes, so a repeated call counts too.
void CloseCount::close() {
  ++closes;
  qel::IStream::close();
}

// Raises the soft limit to n for the whole process and leaves it raised; false when the hard limit
// is below n.
bool allow_descriptors(size_t n) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur >= n) return true;
  if (files.rlim_max < n) return false;
  files.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

void listen_far_ends(const qel::SmartPtr<qel::Reactor>& reactor, FarEnds* ends) {
  std::atomic<int> port{-1};
  std::shared_ptr<Heard> heard = ends->heard;
  on_reactor(reactor, [&] {
    // The closure holds its own share of heard, and each accepted connection's Layer gets it too.
    ends->acceptor = new qel::Acceptor(reactor, [loop = qel::LoopRef(reactor), heard]() -> qel::Tcp* {
      qel::Tcp* tcp = new qel::Tcp(loop, 16);
      tcp->link(qel::SmartPtr<qel::IStream>(new Layer(loop, heard)));
      return tcp;
    });
    ends->acceptor->listen("127.0.0.1", 0, [&port](unsigned short p) { port = p; });
  });
  // -1 means no port reported yet; if none comes in time, ends->port becomes 0.
  waitFor([&] { return port >= 0; });
  ends->port = static_cast<uint16_t>(port > 0 ? port.load() : 0);
}

namespace {

// One count per name, in order, then the reactors' count last, where text() looks for it.
std::vector<long> live_now(const std::vector<std::string>& names) {
  std::vector<long> live;
  for (const std::string& name : names) live.push_back(live_objects(name.c_str()));
  live.push_back(live_objects(kCountedReactors));
  return live;
}

}  // namespace

// live_ is counted from names_, since the parameter is already moved from, so names_ must be
// declared first.
Leftovers::Leftovers(std::vector<std::string> names)
    : names_(std::move(names)), live_(live_now(names_)), descriptors_(open_descriptor_count()) {}

// Object counts must match exactly, so fewer than before also fails; descriptors may drop.
bool Leftovers::none() const { return live_now(names_) == live_ && open_descriptor_count() <= descriptors_; }

std::string Leftovers::text() const {
  const std::vector<long> live = live_now(names_);
  std::string out;
  for (size_t i = 0; i < names_.size(); ++i) out += names_[i] + " " + std::to_string(live[i] - live_[i]) + ", ";
  // Signed, so that a drop prints as a negative number.
  out += "reactors " + std::to_string(live.back() - live_.back()) + ", descriptors " +
         std::to_string(static_cast<long>(open_descriptor_count()) - static_cast<long>(descriptors_));
  return out;
}

}  // namespace vexo_test
