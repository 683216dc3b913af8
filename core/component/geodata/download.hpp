// One download of a geo file through the core's own routing.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <string>

namespace krav::component::geodata {

// The largest geo file the core downloads (GeoIP, GeoSite, MMDB): the
// published ones are a few tens of megabytes, and a download goes to disk
// as it comes, so the cap bounds the disk rather than the memory.
inline constexpr uint64_t kMaxGeoFile = uint64_t(256) << 20;

// GET url into path: only a 2xx answer is written, at most a fixed size,
// into a temporary file renamed over path, so path is whole or untouched.
// Blocks the calling thread (rule constructors are plain code) while the
// transfer runs on the runtime, so rules are built off the runtime's
// threads: the configuration parse runs on the blocking pool.
Error downloadToPath(const std::string& url, const std::string& path);

}  // namespace krav::component::geodata
