// A program linked with libvexo.so.1 stacks the framing filters: a writer's frame read back by a
// second instance of each (the link itself checks the exports).
#include <gtest/gtest.h>

#include <string>

#include "qel/kvt_stream.h"
#include "qel/nano_stream.h"
#include "qel/rtp_stream.h"

namespace {

using qel::Any;
using qel::IStream;
using qel::RefBlock;
using qel::SmartPtr;

class Bottom : public IStream {
 public:
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT) override {
    wire = data;
    return 1;
  }
  RefBlock wire;
};

class Top : public IStream {
 public:
  void on_read(RefBlock& data, const Any&) override {
    got.append(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
    data.rd_ptr(static_cast<int>(data.length()));
  }
  std::string got;
};

// Writes msg down through writer and reads what reached the bottom up through reader.
std::string through(IStream* writer, IStream* reader, const std::string& msg) {
  SmartPtr<Bottom> bottom(new Bottom);
  SmartPtr<Top> top(new Top);
  bottom->link(writer);
  reader->link(top.get());
  RefBlock b(new qel::DataBlock(msg.size() + 32, nullptr, nullptr));
  b.preserv(16);
  b.copy(msg.data(), msg.size());
  EXPECT_EQ(writer->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 1);
  reader->on_read(bottom->wire, Any(int64_t{0}, false));
  std::string got = top->got;
  bottom->link(SmartPtr<IStream>());
  writer->prev(SmartPtr<IStream>());
  reader->link(SmartPtr<IStream>());
  return got;
}

TEST(FramingShared, EachFilterReadsWhatItsTwinWrote) {
  SmartPtr<IStream> a(new rtp_stream), b(new rtp_stream);
  EXPECT_EQ(through(a.get(), b.get(), "rtp payload"), "rtp payload");
  SmartPtr<IStream> c(new kvt_stream(SmartPtr<qel::Reactor>(), 0)), d(new kvt_stream(SmartPtr<qel::Reactor>(), 0));
  EXPECT_EQ(through(c.get(), d.get(), "kvt message"), "kvt message");
  const std::string nano_frame("\x01\x00\x00\x02hi", 6);
  SmartPtr<IStream> e(new qel_nano), f(new qel_nano);
  EXPECT_EQ(through(e.get(), f.get(), nano_frame), nano_frame);
  const std::string omka_frame("\x00\x00\x00\x06ok", 6);
  SmartPtr<IStream> g(new omka_stream(SmartPtr<qel::Reactor>(), 0)), h(new omka_stream(SmartPtr<qel::Reactor>(), 0));
  EXPECT_EQ(through(g.get(), h.get(), omka_frame), omka_frame);
}

}  // namespace
