#include "panel/blocks.hpp"

#include <gtest/gtest.h>

namespace tarvix::panel {
namespace {

TEST(PanelBlocks, ShortTradeNoKeepsTwelveAndCutsLonger) {
  const struct {
    QString in, out;
  } cases[] = {
      {"", ""},
      {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
      {"ABCDEFGHIJKLM", QString("ABCDEFGH") + QChar(0x2026) + "JKLM"},
      {"20240305123456789012", QString("20240305") + QChar(0x2026) + "9012"},
      // Characters, not UTF-16 units: 13 emoji are cut between whole pairs.
      {QString("\U0001F600").repeated(13), QString("\U0001F600").repeated(8) + QChar(0x2026) + QString("\U0001F600").repeated(4)},
  };
  for (const auto& c : cases) EXPECT_EQ(shortTradeNo(c.in), c.out) << c.in.toStdString();
}

TEST(PanelBlocks, OrderDateTextIsLocalAndZeroPadded) {
  EXPECT_EQ(orderDateText(QDateTime(QDate(2024, 3, 5), QTime(23, 59))), "2024/03/05");
  EXPECT_EQ(orderDateText(QDateTime(QDate(2024, 12, 25), QTime(0, 0))), "2024/12/25");
  // A UTC instant shows on the local calendar day.
  const QDateTime utc(QDate(2024, 3, 5), QTime(12, 0), Qt::UTC);
  EXPECT_EQ(orderDateText(utc), utc.toLocalTime().date().toString("yyyy/MM/dd"));
  EXPECT_EQ(orderDateText(QDateTime()), "");
}

}  // namespace
}  // namespace tarvix::panel
