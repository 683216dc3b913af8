// The app's end of the core channel's wire format, free of Qt so that the
// fuzz build can take it: the line splitter over the byte stream, the
// decoding of one received line into a reply, and the masked form of a bad
// line for the log.
#pragma once

#include "common/result.hpp"
#include "foundation/channel.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvix::core {

// Lines of this many UTF-16 units or more are parsed off the interface
// thread.
inline constexpr std::size_t kBackgroundParseUnits = 51'200;

// Splits a byte stream into lines: a line ends at a line feed, a carriage
// return, or a carriage return followed by a line feed (also when the two
// arrive in separate chunks); `finish` gives a last line without an end.
class LineSplitter {
 public:
  template <class F>
  void feed(std::string_view bytes, F&& onLine) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\n' && afterCarriageReturn_ && i == start && partial_.empty()) {
        // The line feed of a CR LF pair whose CR ended the last line.
        afterCarriageReturn_ = false;
        start = i + 1;
        continue;
      }
      afterCarriageReturn_ = false;
      if (c != '\n' && c != '\r') continue;
      partial_.append(bytes.substr(start, i - start));
      std::string line = std::move(partial_);
      partial_.clear();
      afterCarriageReturn_ = c == '\r';
      start = i + 1;
      onLine(std::move(line));
    }
    partial_.append(bytes.substr(start));
  }

  template <class F>
  void finish(F&& onLine) {
    afterCarriageReturn_ = false;
    if (partial_.empty()) return;
    std::string line = std::move(partial_);
    partial_.clear();
    onLine(std::move(line));
  }

  // Bytes of a line still waiting for its end.
  std::size_t pendingBytes() const { return partial_.size(); }

 private:
  std::string partial_;
  bool afterCarriageReturn_ = false;
};

bool isValidUtf8(std::string_view text);
// The length of valid UTF-8 text in UTF-16 units.
std::size_t utf16Length(std::string_view text);

// One received line: trimmed, parsed as JSON, required to be an object and
// read as an ActionResult (method among the known ones, code 0 or -1).
// Malformed UTF-8 is an error too.
krav::Result<foundation::ActionResult> decodeCoreLine(std::string_view line);
// The data of a pushed event: an object read as a CoreEvent.
krav::Result<foundation::CoreEvent> decodeCoreEvent(const foundation::Json& data);

// What a log may show of a line it dropped: the first 24 bytes with every
// letter and digit replaced by '*' and other bytes outside printable ASCII
// as '?'; JSON punctuation stays, so the shape is visible, the content not.
std::string maskedPrefix(std::string_view line);

}  // namespace tarvix::core
