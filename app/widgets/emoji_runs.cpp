#include "widgets/emoji_runs.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <memory>

namespace tarvix::widgets {

namespace {

struct GraphemeIteratorClose {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
using GraphemeIterator = std::unique_ptr<UBreakIterator, GraphemeIteratorClose>;

UChar32 firstCodePoint(std::u16string_view text, std::size_t at) {
  UChar32 c;
  const auto* s = reinterpret_cast<const UChar*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto i = static_cast<int32_t>(at);
  U16_NEXT(s, i, length, c);
  return c;
}

bool isEmojiCluster(std::u16string_view cluster) {
  const UChar32 first = firstCodePoint(cluster, 0);
  if (U_IS_SURROGATE(first)) return false;
  if (u_hasBinaryProperty(first, UCHAR_REGIONAL_INDICATOR) ||
      u_hasBinaryProperty(first, UCHAR_EXTENDED_PICTOGRAPHIC) ||
      u_hasBinaryProperty(first, UCHAR_EMOJI_PRESENTATION))
    return true;
  if (!u_hasBinaryProperty(first, UCHAR_EMOJI)) return false;
  // Text-style bases (keycap digits and the like) only with an emoji
  // variation selector or the combining keycap.
  return cluster.find(u'\uFE0F') != std::u16string_view::npos ||
         cluster.find(u'\u20E3') != std::u16string_view::npos;
}

}  // namespace

std::vector<EmojiRun> emojiRuns(std::u16string_view text) {
  std::vector<EmojiRun> runs;
  if (text.empty()) return runs;
  UErrorCode status = U_ZERO_ERROR;
  GraphemeIterator it(ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                             static_cast<int32_t>(text.size()), &status));
  if (U_FAILURE(status) || !it) {
    runs.push_back({0, text.size(), false});
    return runs;
  }
  int32_t start = ubrk_first(it.get());
  for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get())) {
    const auto from = static_cast<std::size_t>(start), to = static_cast<std::size_t>(end);
    const bool emoji = isEmojiCluster(text.substr(from, to - from));
    if (!emoji && !runs.empty() && !runs.back().emoji)
      runs.back().length += to - from;
    else
      runs.push_back({from, to - from, emoji});
  }
  return runs;
}

}  // namespace tarvix::widgets
