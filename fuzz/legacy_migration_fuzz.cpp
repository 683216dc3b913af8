// Any JSON document as old-layout settings: the migration fails cleanly or
// gives records, and writes only inside its destination folder (the
// source's files stay as they were, nothing appears beside the two).
#include "foundation/json.hpp"
#include "fuzz_check.hpp"
#include "state/migration.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace legacy_migration_fuzz {

namespace {
namespace fs = std::filesystem;

// Removed when the run ends.
struct Sandbox {
  fs::path root;
  ~Sandbox() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

fs::path sandbox() {
  // Being static, the tree is built on the first call and shared by later inputs. The process id
  // keeps parallel runs apart, and remove_all first clears what an earlier process with the same
  // id left behind.
  static const Sandbox box{[] {
    fs::path r = fs::temp_directory_path() / ("tarvix-migration-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(r);
    fs::create_directories(r / "src" / "profiles");
    for (const char* id : {"a", "p1", "old-1"}) std::ofstream(r / "src" / "profiles" / (std::string(id) + ".yaml")) << id;
    std::ofstream(r / "src" / "secret.yaml") << "secret";
    return r;
  }()};
  return box.root;
}

std::size_t entries(const fs::path& p) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(p); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}
}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec || !doc.is_object()) return 0;
  const fs::path root = sandbox();
  // Ids restart at 1 for each input and the clock is fixed, so neither varies when an input is
  // replayed.
  std::int64_t next = 1;
  tarvix::state::LegacyMigrationOptions o{
      .sourceDir = (root / "src").string(),
      .destinationDir = (root / "dst").string(),
      .nextId = [&next]() -> krav::Result<std::int64_t> { return next++; },
      .now = [] { return tarvix::foundation::DateTime::fromMicros(0, true); }};
  auto r = tarvix::state::migrateLegacyConfig(doc.get_object(), o);
  if (r) FUZZ_CHECK(r->configMap.has_value());
  // The source holds the profiles folder, its three files and secret.yaml: 1 + 3 + 1 = 5. This
  // counts entries and does not compare contents.
  FUZZ_CHECK(entries(root / "src") == 5);
  std::size_t top = 0;
  for (auto& e : fs::directory_iterator(root)) {
    ++top;
    FUZZ_CHECK(e.path().filename() == "src" || e.path().filename() == "dst");
  }
  FUZZ_CHECK(top <= 2);
  // The iterator does not follow directory links by default, so a link shows up here as an entry
  // itself.
  if (fs::exists(root / "dst"))
    for (auto it = fs::recursive_directory_iterator(root / "dst"); it != fs::recursive_directory_iterator(); ++it)
      FUZZ_CHECK(!it->is_symlink());
  // The next input must start without this one's output, since the root is shared.
  fs::remove_all(root / "dst");
  return 0;
}

}  // namespace legacy_migration_fuzz
