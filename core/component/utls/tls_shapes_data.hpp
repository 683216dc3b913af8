// The browsers' ClientHello shapes (tls-shapes.json beside this header),
// embedded into the library as bytes when it is built.
#pragma once

#include <cstddef>

namespace krav::component::utls {

extern const unsigned char kTlsShapesData[];
extern const std::size_t kTlsShapesSize;

}  // namespace krav::component::utls
