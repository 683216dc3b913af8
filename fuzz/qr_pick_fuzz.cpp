// Any bytes as a picked image: Qt's reader within the pick's bounds, then
// ZXing over the grey pixels. Nothing crashes or hangs; an answer is text
// that the image held, an unreadable image a plain error.
#include "core/app_controller/qr_code.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qr_pick_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  // Small bounds keep each run short; the checks are the same.
  tarvix::core::QrImageLimits limits{.maxFileBytes = 1 << 20, .maxPixels = 1 << 20, .allocationLimitMiB = 16};
  auto text = tarvix::core::firstQrCodeText(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (!text) FUZZ_CHECK(!text.error().Message().empty());
  return 0;
}

}  // namespace qr_pick_fuzz
