// Any bytes as a backup archive, unpacked into a restore folder of the
// run's own: no crash, every written name inside the folder, and nothing
// written beside it. Names alone go through the entry-name check too.
#include "fuzz_check.hpp"
#include "profiles/backup_archive.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace backup_archive_fuzz {

namespace fs = std::filesystem;

namespace {

// Never destroyed, so the exit hook still finds it.
const fs::path& workDir() {
  static const fs::path* dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tarvix-fuzz-restore-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    auto* made = new fs::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(workDir(), ec);
    });
    return made;
  }();
  return *dir;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path root = workDir() / "restore";

  // The bytes as an entry name.
  if (auto target = tarvix::profiles::archiveEntryTarget(bytes, root)) {
    auto rel = target->lexically_relative(root).generic_string();
    FUZZ_CHECK(!rel.empty() && rel != "." && rel != ".." && rel.rfind("../", 0) != 0);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  auto r = tarvix::profiles::unpackArchiveBytes(
      bytes, root, tarvix::profiles::ArchiveLimits{.maxEntries = 64, .maxUnpackedBytes = 1 << 20});
  if (r) {
    for (const auto& name : r->written) {
      FUZZ_CHECK(!name.empty() && name != ".." && name.rfind("../", 0) != 0 && name.front() != '/');
      FUZZ_CHECK(fs::exists(fs::symlink_status(root / name)));
    }
  }
  // Only the restore folder beside nothing.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(workDir())) {
    FUZZ_CHECK(e.path().filename() == "restore");
    ++entries;
  }
  FUZZ_CHECK(entries == 1);
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace backup_archive_fuzz
