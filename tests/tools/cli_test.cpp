/*
 * Checks cli::whole_number against a table of texts and the value each must give. The value is
 * empty where the text is not plain decimal or 0x hex that fits in 64 bits.
 */
#include <gtest/gtest.h>

#include "cli/cli.hpp"

using durid::cli::whole_number;

// Numbers as every tool documents them: decimal (a leading 0 still decimal) or 0x hex, no more.
TEST(ToolNumbers, DecimalOrHexAndNothingElse) {
  struct row {
    const char* text;
    // Empty where the text must be refused. Examples: one past UINT64_MAX, a sign, a space, a bare
    // or doubled 0x, an exponent, or nothing at all.
    std::optional<std::uint64_t> value;
  };
  const row rows[] = {
      {"0", 0},
      {"010", 10},
      {"0x1F", 31},
      {"0X1f", 31},
      {"18446744073709551615", UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x", std::nullopt},
      {"0x0x1", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(whole_number(r.text), r.value) << "'" << r.text << "'";
}
