/*
 * Sorts an icon text into one of three drawing plans, without fetching anything itself.
 */
#include "widgets/group_icon.hpp"

#include "widgets/data_url.hpp"

namespace tarvix::widgets {

GroupIconPlan planGroupIcon(const QString& icon, qint64 maxBytes) {
  GroupIconPlan plan;
  if (icon.isEmpty()) return plan;
  // Base64 holds 3 bytes in 4 characters: a longer text cannot fit the cap.
  const qint64 longest = maxBytes / 3 * 4 + 4 + 4096;
  const bool looksLikeData = icon.startsWith(QLatin1String("data:"), Qt::CaseInsensitive);
  // With maxBytes 3000 the limit is 4000 + 4 + 4096 = 8100 characters. A longer text is not
  // decoded, and counts as a link unless it begins with "data:".
  if (icon.size() <= longest) {
    const QByteArray utf8 = icon.toUtf8();
    if (auto bytes = decodeDataUrl(std::string_view(utf8.constData(), std::size_t(utf8.size())))) {
      // The length test is only rough, so the decoded size is checked exactly.
      if (qint64(bytes->size()) > maxBytes) return plan;
      plan.kind = GroupIconPlan::dataUrl;
      plan.bytes = QByteArray(bytes->data(), qsizetype(bytes->size()));
      return plan;
    }
  }
  if (looksLikeData) return plan;
  plan.kind = GroupIconPlan::link;
  plan.url = icon;
  plan.vector = icon.endsWith(QLatin1String(".svg"), Qt::CaseSensitive);
  return plan;
}

}  // namespace tarvix::widgets
