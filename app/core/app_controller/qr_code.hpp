// Reading a QR code out of a picked image: the image decoded within fixed
// bounds, made 8-bit grey, searched for QR codes only.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QImage;

namespace tarvix::core {

struct QrImageLimits {
  // A picked image larger than this is refused before it is read.
  std::int64_t maxFileBytes = 20'000'000;
  // Decoded pixels (width × height): a small file can claim a huge canvas.
  std::int64_t maxPixels = std::int64_t(50) << 20;
  // Qt's own bound on one image's memory, in MiB.
  int allocationLimitMiB = 256;
};

// The text of the first QR code found (ZXing's first result), none when the
// image holds no QR code. An error when the bytes are no image that can be
// read within the limits.
krav::Result<std::optional<std::string>> firstQrCodeText(std::string_view imageBytes, const QrImageLimits& limits = {});
// The same over an image already decoded.
std::optional<std::string> firstQrCodeText(const QImage& image);

}  // namespace tarvix::core
