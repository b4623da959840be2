// A program linked against libvexo.so.1 reaches the logging interface it needs: the stream
// record with hex_t, the callback, and the datagram reader of collector programs.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel/qel_log.h"
#include "qel/qel_logcollector.h"
#include "qel/qel_logger.h"

TEST(LogShared, RecordReachesTheCallbackAndTheReaderParses) {
  char dir[] = "/tmp/vexo_log_shared_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  qlg_param p = {"shared", 0, dir, nullptr};
  ASSERT_NE(qlg_init(nullptr, &p), nullptr);
  std::vector<std::string> seen;
  qel::Logger::setCallback([&](unsigned, const char* text, size_t len) { seen.emplace_back(text, len); });
  QLG_WRITE(2, "tests/log/qel_log_shared_test", 1, "w", 3, hex_t<long>(255));
  qel::Logger::setCallback(qel::Logger::Callback());
  qlg_fini();
  std::filesystem::remove_all(dir);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "w|3|ff|\n");

  const uint8_t datagram[] = {0x58, 0x10, 'a', 'x'};
  logcollector::ParsedPacket packet;
  ASSERT_EQ(logcollector::parseLogPacket(datagram, sizeof(datagram), &packet), 0);
  EXPECT_EQ(packet.level, 3);
  EXPECT_EQ(logcollector::sanitizeAppName("a:b"), "a_b");
}
