// Random bytes as a subscription body: every line is read as a share link of
// its scheme; bad lines are skipped, never a crash.
#include "common/convert/converter.hpp"
#include "common/log/log.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace share_link_fuzz {

using namespace krav::convert;

int TestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    krav::log::SetOutput([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  (void)ConvertsV2Ray({data, size});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view head = in.substr(0, 512);
  (void)TryDecodeBase64(head);
  (void)decodeUrlSafe(urlSafe(head));
  if (auto u = ParseURL(head)) {
    (void)u->String();
    (void)u->QueryValues().Encode();
    (void)u->Hostname();
    (void)u->Port();
  }
  return 0;
}

}  // namespace share_link_fuzz
