#include "panel/blocks.hpp"

namespace tarvix::panel {

QString shortTradeNo(const QString& tradeNo) {
  // Counted in characters, not UTF-16 units, so no pair is cut in half.
  const QList<uint> chars = tradeNo.toUcs4();
  if (chars.size() <= 12) return tradeNo;
  const auto part = [&](qsizetype from, qsizetype n) {
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()) + from, n);
  };
  return part(0, 8) + QChar(0x2026) + part(chars.size() - 4, 4);
}

QString orderDateText(const QDateTime& at) {
  if (!at.isValid()) return {};
  return at.toLocalTime().date().toString(QStringLiteral("yyyy/MM/dd"));
}

}  // namespace tarvix::panel
