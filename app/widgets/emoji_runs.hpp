// Emoji runs of a text: each emoji grapheme cluster is a run of its own,
// the text between them one run. Plain C++ over ICU (no Qt), so the fuzz
// build compiles this file alone; the QML side wraps it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarvix::widgets {

struct EmojiRun {
  std::size_t start = 0;   // in UTF-16 code units
  std::size_t length = 0;  // never 0
  bool emoji = false;
  friend bool operator==(const EmojiRun&, const EmojiRun&) = default;
};

// The runs of text, in order, covering it without gaps; none for an empty
// text. A cluster is an emoji when it starts with a regional indicator, an
// Extended_Pictographic or Emoji_Presentation code point, or with an Emoji
// code point (keycap bases: digits, '#', '*') that the cluster follows with
// U+FE0F or U+20E3. Unpaired surrogates are plain text.
std::vector<EmojiRun> emojiRuns(std::u16string_view text);

}  // namespace tarvix::widgets
