// Random bytes as the core's side of the app channel: split into lines in
// random chunks, each line decoded as a reply, pushed events decoded too.
// Splitting must not lose or add bytes, whatever the chunking.
#include "core/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace core_line_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size.
  const size_t chunk = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  tarvix::core::LineSplitter splitter;
  size_t bytes = 0, lines = 0;
  auto onLine = [&](std::string line) {
    bytes += line.size();
    ++lines;
    auto reply = tarvix::core::decodeCoreLine(line);
    if (reply && reply->id && reply->id->empty()) (void)tarvix::core::decodeCoreEvent(reply->data);
    (void)tarvix::core::maskedPrefix(line);
    (void)tarvix::core::utf16Length(line);
  };
  for (size_t at = 0; at < in.size(); at += chunk) splitter.feed(in.substr(at, chunk), onLine);
  splitter.finish(onLine);
  size_t ends = 0;
  for (size_t i = 0; i < in.size(); ++i)
    if (in[i] == '\n' || in[i] == '\r') ++ends;
  // Every byte that is not a line end belongs to exactly one line.
  if (bytes + ends != in.size()) std::abort();
  if (lines > ends + 1) std::abort();
  return 0;
}

}  // namespace core_line_fuzz
