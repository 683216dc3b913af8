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

// Only a code point with an emoji property can start an emoji cluster, so
// the break iterator is asked only at those: plain names never reach ICU.
std::vector<EmojiRun> emojiRuns(std::u16string_view text) {
  std::vector<EmojiRun> runs;
  if (text.empty()) return runs;
  // Opening an iterator loads its rules: one per thread, given each text.
  thread_local GraphemeIterator it = [] {
    UErrorCode status = U_ZERO_ERROR;
    GraphemeIterator made(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  const auto* s = reinterpret_cast<const UChar*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  bool attached = false;
  std::size_t textStart = 0;
  for (int32_t i = 0; i < length;) {
    int32_t next = i;
    UChar32 c;
    U16_NEXT(s, next, length, c);
    const bool candidate =
        // An ASCII keycap base needs marks after it to be more than text.
        c < 0x80 ? next < length && s[next] >= 0x80 && u_hasBinaryProperty(c, UCHAR_EMOJI)
                 : !U_IS_SURROGATE(c) &&
                       (u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC));
    if (!candidate) {
      i = next;
      continue;
    }
    if (!attached) {
      UErrorCode status = U_ZERO_ERROR;
      if (it) ubrk_setText(it.get(), s, length, &status);
      if (!it || U_FAILURE(status)) break;  // all text
      attached = true;
    }
    if (!ubrk_isBoundary(it.get(), i)) {
      i = next;
      continue;
    }
    const int32_t end = ubrk_following(it.get(), i);
    const auto from = static_cast<std::size_t>(i), to = static_cast<std::size_t>(end == UBRK_DONE ? length : end);
    if (isEmojiCluster(text.substr(from, to - from))) {
      if (from > textStart) runs.push_back({textStart, from - textStart, false});
      runs.push_back({from, to - from, true});
      textStart = to;
    }
    i = static_cast<int32_t>(to);
  }
  if (textStart < text.size()) runs.push_back({textStart, text.size() - textStart, false});
  return runs;
}

}  // namespace tarvix::widgets
