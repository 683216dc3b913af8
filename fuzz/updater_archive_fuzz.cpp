// The dashboard archive over random bytes: the entry-name check and the
// walk of a ZIP or tar.gz archive, writing nothing. Neither may crash, and
// a name the check accepts must be a clean relative path inside the folder.
#include "component/updater/archive.hpp"
#include "fuzz_check.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace updater_archive_fuzz {

using namespace krav::component::updater::detail;

namespace {

void CheckName(std::string_view name) {
  std::string cleaned;
  if (!LocalEntryName(name, cleaned)) return;
  FUZZ_CHECK(!cleaned.empty());
  FUZZ_CHECK(cleaned.front() != '/');
  FUZZ_CHECK(cleaned.find('\\') == std::string::npos);
  FUZZ_CHECK(cleaned.find(':') == std::string::npos);
  FUZZ_CHECK(cleaned != "..");
  FUZZ_CHECK(cleaned.rfind("../", 0) != 0);
  FUZZ_CHECK(cleaned.find("/../") == std::string::npos);
  // Clean names stay as they are.
  std::string again;
  FUZZ_CHECK(LocalEntryName(cleaned, again));
  FUZZ_CHECK(again == cleaned);
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Each line is also an entry name.
  for (size_t pos = 0; pos <= in.size();) {
    const size_t nl = in.find('\n', pos);
    CheckName(in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  const ArchiveLimits limits{.maxEntries = 256, .maxUnpacked = uint64_t(8) << 20};
  const auto type = DetectType(in);
  if (type == CompressionType::Unknown) {
    FUZZ_CHECK(WalkMemory(in, type, limits));
    return 0;
  }
  (void)WalkMemory(in, type, limits);
  return 0;
}

}  // namespace updater_archive_fuzz
