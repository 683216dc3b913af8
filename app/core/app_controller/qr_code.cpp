/*
 * Finds the text of a QR code in an image. The overload taking bytes checks the size limits,
 * decodes with Qt and passes the result to the QImage overload, which makes it grey and hands it
 * to ZXing. Too large or unreadable input gives an error, while an image without a code gives an
 * empty optional.
 */
#include "core/app_controller/qr_code.hpp"

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

// Result::text() as UTF-8 (its utf8() is private in this release).
#ifndef ZX_USE_UTF8
#define ZX_USE_UTF8 1
#endif
#include <ZXing/ReadBarcode.h>

namespace tarvix::core {

std::optional<std::string> firstQrCodeText(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  const QImage grey = image.format() == QImage::Format_Grayscale8 ? image : image.convertToFormat(QImage::Format_Grayscale8);
  if (grey.isNull()) return std::nullopt;
  // The view borrows grey's pixels, so grey must live until the search is done. The row length is
  // passed because Qt can pad rows to four bytes: 5 grey pixels then take 8.
  ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                        int(grey.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  const ZXing::Results results = ZXing::ReadBarcodes(view, hints);
  if (results.empty()) return std::nullopt;
  return results.front().text();
}

krav::Result<std::optional<std::string>> firstQrCodeText(std::string_view imageBytes, const QrImageLimits& limits) {
  if (std::int64_t(imageBytes.size()) > limits.maxFileBytes)
    return krav::errorf("the image is larger than {} bytes", limits.maxFileBytes);
  QByteArray data = QByteArray::fromRawData(imageBytes.data(), qsizetype(imageBytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAllocationLimit(limits.allocationLimitMiB);
  // Asked before the pixels are decoded, so a huge canvas is refused early. An invalid size leaves
  // the decision to the check after reading.
  const QSize size = reader.size();
  if (size.isValid() && std::int64_t(size.width()) * size.height() > limits.maxPixels)
    return krav::errorf("the image has more than {} pixels", limits.maxPixels);
  QImage image;
  if (!reader.read(&image) || image.isNull())
    return krav::errorf("the file is no readable image: {}", reader.errorString().toStdString());
  // Some formats tell their size only once read.
  if (std::int64_t(image.width()) * image.height() > limits.maxPixels)
    return krav::errorf("the image has more than {} pixels", limits.maxPixels);
  return firstQrCodeText(image);
}

}  // namespace tarvix::core
