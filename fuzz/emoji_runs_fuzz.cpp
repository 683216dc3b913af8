// Any bytes as UTF-16 code units (unpaired surrogates included) through the
// emoji segmentation: the runs cover the text in order without gaps or
// empty runs, two text runs never touch, an emoji run segmented alone is
// that one emoji run again, and the emoji runs are those of a walk over
// every grapheme cluster (the segmentation asks ICU only at candidates).
#include "fuzz_check.hpp"
#include "widgets/emoji_runs.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

namespace emoji_runs_fuzz {

namespace {

// Every cluster, judged by its first code point and its selectors.
std::vector<tarvix::widgets::EmojiRun> everyCluster(const std::u16string& text) {
  std::vector<tarvix::widgets::EmojiRun> out;
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                                 static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return out;
  for (int32_t start = ubrk_first(it), end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it)) {
    const std::u16string_view cluster(text.data() + start, std::size_t(end - start));
    UChar32 c;
    int32_t i = 0;
    U16_NEXT(cluster.data(), i, int32_t(cluster.size()), c);
    bool emoji = false;
    if (!U_IS_SURROGATE(c)) {
      emoji = u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR) || u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) ||
              u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) ||
              (u_hasBinaryProperty(c, UCHAR_EMOJI) &&
               (cluster.find(u'\uFE0F') != cluster.npos || cluster.find(u'\u20E3') != cluster.npos));
    }
    if (emoji) out.push_back({std::size_t(start), std::size_t(end - start), true});
  }
  ubrk_close(it);
  return out;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  const auto runs = tarvix::widgets::emojiRuns(text);
  FUZZ_CHECK(text.empty() == runs.empty());
  std::size_t at = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i];
    FUZZ_CHECK(run.start == at);
    FUZZ_CHECK(run.length > 0);
    at += run.length;
    if (i > 0) FUZZ_CHECK(run.emoji || runs[i - 1].emoji);
    if (run.emoji) {
      const auto alone = tarvix::widgets::emojiRuns(std::u16string_view(text).substr(run.start, run.length));
      FUZZ_CHECK(alone.size() == 1 && alone[0].emoji && alone[0].length == run.length);
    }
  }
  FUZZ_CHECK(at == text.size());
  std::vector<tarvix::widgets::EmojiRun> emoji;
  for (const auto& run : runs)
    if (run.emoji) emoji.push_back(run);
  FUZZ_CHECK(emoji == everyCluster(text));
  return 0;
}

}  // namespace emoji_runs_fuzz
