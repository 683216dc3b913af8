/*
 * Selects log entries by level keyword and search text: filterLogs lowers the query once and hands
 * it to logPasses for each entry, which lowers the entry's own texts through lowerText.
 */
#include "pages/logs/logs_filter.hpp"

#include "foundation/enums.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tarvix::pages::logs {

std::string lowerText(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  std::string out;
  if (ascii) {
    // Pure ASCII needs no trip through ICU's UTF-16 strings; only A to Z are shifted.
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

bool logPasses(const foundation::Log& log, const std::vector<std::string>& keywords, std::string_view lowerQuery) {
  const std::string_view level = foundation::enumName(log.logLevel);
  for (const auto& k : keywords)
    if (k != level) return false;
  // The keywords have already been checked, so an empty query leaves the decision to them alone.
  if (lowerQuery.empty()) return true;
  if (lowerText(level).find(lowerQuery) != std::string::npos) return true;
  return lowerText(log.payload).find(lowerQuery) != std::string::npos;
}

std::vector<foundation::Log> filterLogs(const std::vector<foundation::Log>& logs,
                                        const std::vector<std::string>& keywords, std::string_view query) {
  // Without any filter the whole buffer is copied and no entry is examined.
  if (keywords.empty() && query.empty()) return logs;
  const std::string q = lowerText(query);
  std::vector<foundation::Log> out;
  for (const auto& l : logs)
    if (logPasses(l, keywords, q)) out.push_back(l);
  return out;
}

}  // namespace tarvix::pages::logs
