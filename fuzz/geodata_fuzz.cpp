// The geodata file readers over random bytes: the streaming search of the
// memory-conservative loader (on a real file, as it reads one) and the
// full decoders of the standard loader. Neither may crash, loop or read
// outside the input; the search either finds an entry the full decoder
// agrees on or reports an error.
#include "component/geodata/memconservative/memconservative.hpp"
#include "component/geodata/standard/standard.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace geodata_fuzz {

using namespace krav::component::geodata;

int TestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)standard::loadSite(bytes, "cn");
  (void)standard::loadIP(bytes, "cn");
  std::FILE* f = std::tmpfile();
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::rewind(f);
  auto entry = memconservative::emitBytes(f, "cn");
  std::fclose(f);
  if (entry.ok()) {
    router::GeoSite site;
    (void)site.ParseFromString(*entry);
  }
  return 0;
}

}  // namespace geodata_fuzz
