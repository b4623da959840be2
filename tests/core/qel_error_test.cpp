/*
 * Pins the text that qel_error_desc gives for a table of codes, and the strerror text that
 * qel_error_msg passes on. Codes are kept unsigned because values such as 0x8101000E do not fit a
 * 32-bit int; the loop casts each one for the call and prints a failing code in hex.
 */
#include "qel/qel_error.h"

#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

struct Case {
  unsigned code;
  const char* text;
};

TEST(ErrorDescTest, TableTextsAndUnknownForm) {
  const Case cases[] = {
      {0x00000000u, "Success"},
      {0x8101000Eu, "Invalid argument or state"},
      {0x81010001u, "Memory allocation failed"},
      {0x81010017u, "Limit exceeded"},
      {0x81020000u, "libuv error range base"},
      {0x82100004u, "Disconnected"},
      {0x82100005u, "Connection in progress"},
      {0x02000001u, "QDB multi-response succeeded"},
      {0x83020000u, "QMPC subsystem error"},
      // No entry: no masking, no fallback to the sub-range's base.
      {0x82100006u, "Unknown error code (0x82100006)"},
      {0x81010018u, "Unknown error code (0x81010018)"},
      {0xFFFFFFFFu, "Unknown error code (0xFFFFFFFF)"},
      {255u, "Unknown error code (0x000000FF)"},
      {0x81020000u - 32u, "Unknown error code (0x8101FFE0)"},
      {0x81110001u, "Unknown error code (0x81110001)"},
  };
  for (const auto& c : cases) EXPECT_EQ(qel_error_desc(static_cast<int>(c.code)), c.text) << std::hex << c.code;
  // 0x81020000 - 32 = 0x8101FFE0: a negative libuv code lands below the range base, not above it.
  EXPECT_EQ(qel_uv_error(-32), static_cast<int>(0x8101FFE0u));
}

TEST(ErrorMsgTest, SystemTexts) {
  EXPECT_EQ(qel_error_msg(ENOENT), strerror(ENOENT));
  EXPECT_NE(qel_error_msg(ENOENT), "Unknown error");
  EXPECT_FALSE(qel_error_msg(123456).empty());
}

}  // namespace
