// The wallet functions are exported by libvexo.so.1 (Keccak256 has no qel in its name).
#include "qel/qwt_tron.h"

#include <gtest/gtest.h>

#include <string>

#include "qel/qel_dblock.h"

TEST(TronWalletExports, CallableThroughTheSharedLibrary) {
  uint8_t out[32];
  Keccak256("", 0, out);
  EXPECT_EQ(0xc5, out[0]);
  EXPECT_EQ(0x70, out[31]);

  const std::string key = std::string(63, '0') + "1";
  qel::RefBlock address;
  ASSERT_EQ(34, qwt_tron_wallet_from_privatekey(address, key.data(), 64));
  EXPECT_EQ("TMVQGm1qAQYVdetCeGRRkTWYYrLXuHK2HC",
            std::string(reinterpret_cast<const char*>(address.rd_ptr()), address.length()));
}
