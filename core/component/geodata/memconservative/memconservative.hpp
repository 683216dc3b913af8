// The memory-conservative loader: walks the entries of a data file reading
// only each entry's tag, length and code, seeks over the others and decodes
// the wanted entry alone. A file that does not have the expected layout is
// decoded whole instead.
#pragma once

#include "component/geodata/loader.hpp"

#include <cstdio>
#include <map>

namespace krav::component::geodata::memconservative {

// The outcomes of the streaming search that are not an entry.
const Error& errCodeNotFound();       // "code not found"
const Error& errFailedToReadBytes();  // "failed to read bytes"
const Error& errFailedToReadExpectedLenBytes();  // "failed to read expected length of bytes"
const Error& errInvalidGeodataFile();             // "invalid geodata file"
const Error& errInvalidGeodataVarintLength();     // "invalid geodata varint length"

// The encoded body of the first entry whose code equals code (any case).
Result<std::string> emitBytes(std::FILE* f, std::string_view code);
// Opens path and runs emitBytes; the file is closed on every path.
Result<std::string> Decode(const std::string& path, std::string_view code);

// Entries by lower-cased "<path>:<code>", living for one load.
class GeoIPCache {
 public:
  Result<const router::GeoIP*> Unmarshal(const std::string& fileName, std::string_view code);

 private:
  std::map<std::string, router::GeoIP> m_;
};
class GeoSiteCache {
 public:
  Result<const router::GeoSite*> Unmarshal(const std::string& fileName, std::string_view code);

 private:
  std::map<std::string, router::GeoSite> m_;
};

std::unique_ptr<LoaderImplementation> NewLoader();

}  // namespace krav::component::geodata::memconservative
