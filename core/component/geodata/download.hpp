// One download of a geo file through the core's own routing.
#pragma once

#include "common/error.hpp"

#include <string>

namespace krav::component::geodata {

// GET url into path: only a 2xx answer is written, at most a fixed size,
// into a temporary file renamed over path, so path is whole or untouched.
// Blocks the calling thread (rule constructors are plain code) while the
// transfer runs on the runtime.
Error downloadToPath(const std::string& url, const std::string& path);

}  // namespace krav::component::geodata
