// The panel screens' small text helpers: order numbers and dates as the
// order, ticket and commission views show them.
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

namespace tarvix::panel {

// Whole up to 12 characters; longer: the first 8, "…" and the last 4.
QString shortTradeNo(const QString& tradeNo);
// "2024/03/05" in local time; "" for an invalid date.
QString orderDateText(const QDateTime& at);

}  // namespace tarvix::panel
