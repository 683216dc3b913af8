// The updaters' file steps without a network: entry names, archive kinds
// and the archive walk over real folders, and the release names.
#include "component/updater/archive.hpp"
#include "component/updater/files.hpp"
#include "component/updater/updater.hpp"

#include "testing/archives.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace krav::component::updater {
namespace {

namespace fs = std::filesystem;
using testsupport::ArchiveEntry;
using testsupport::ArchiveFormat;
using testsupport::MakeArchive;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using Kind = ArchiveEntry::Kind;

// Cleaning is lexical: "a/../b" folds to "b", while "a/../../evil.txt" still has one step up left
// over and is refused. DOS device names are refused in either case and with an extension, as in
// "nul.txt", but only as whole names, so "console.txt" and "COM10" pass. The last row gives its
// length because a plain literal would end at the zero byte and test just "a".
TEST(UpdaterNames, EntryNamesStayInsideTheFolder) {
  struct Case {
    std::string_view name;
    const char* cleaned;  // null: refused
  } cases[] = {
      {"index.html", "index.html"},
      {"dist/assets/app.js", "dist/assets/app.js"},
      {"dist/", "dist"},
      {"./dist/./a", "dist/a"},
      {"a/../b", "b"},
      {"./", "."},
      {"", nullptr},
      {"../evil.txt", nullptr},
      {"a/../../evil.txt", nullptr},
      {"/etc/passwd", nullptr},
      {"C:/x", nullptr},
      {"dir\\x", nullptr},
      {"NUL", nullptr},
      {"nul.txt", nullptr},
      {"dist/COM1", nullptr},
      {"lpt9.log", nullptr},
      {"CON /x", nullptr},
      {"console.txt", "console.txt"},
      {"COM10", "COM10"},
      {std::string_view("a\0b", 3), nullptr},
  };
  for (const auto& c : cases) {
    std::string cleaned;
    const bool ok = detail::LocalEntryName(c.name, cleaned);
    EXPECT_EQ(ok, c.cleaned != nullptr) << c.name;
    // The null check keeps EXPECT_EQ from comparing a string with a null pointer when a name is
    // accepted against expectation; the line before has already reported that.
    if (ok && c.cleaned) EXPECT_EQ(cleaned, c.cleaned) << c.name;
  }
}

TEST(UpdaterNames, ArchiveKindFromTheFirstBytes) {
  EXPECT_EQ(detail::DetectType(std::string("PK\x03\x04rest", 8)), detail::CompressionType::Zip);
  // The length is given because the fourth byte is zero: built from a bare literal, the string
  // would hold three bytes and fall under the minimum.
  EXPECT_EQ(detail::DetectType(std::string("\x1f\x8b\x08\x00", 4)), detail::CompressionType::TarGz);
  EXPECT_EQ(detail::DetectType("\x1f\x8b"), detail::CompressionType::Unknown);  // under 4 bytes
  EXPECT_EQ(detail::DetectType("abc"), detail::CompressionType::Unknown);
  // An error page served in place of a package must come out as Unknown, not as a broken archive.
  EXPECT_EQ(detail::DetectType("<html>not found</html>"), detail::CompressionType::Unknown);
  EXPECT_EQ(detail::TypeText(detail::CompressionType::TarGz), "tar.gz");
  EXPECT_EQ(detail::TypeText(detail::CompressionType::Zip), "zip");
  EXPECT_EQ(detail::TypeText(detail::CompressionType::Unknown), "unknown");
}

TEST(UpdaterNames, ReleaseNamesOfThisBuild) {
  EXPECT_EQ(CoreUpdater::BaseName(), "pardex-linux-amd64-v1");
  EXPECT_EQ(CoreUpdater::BaseName(""), "pardex-linux-amd64-");  // the names then carry a bare dash
}

// Each test runs once per archive format, and GoogleTest builds a new fixture for each run, so no
// run sees another's folder.
class ArchiveWalk : public ::testing::TestWithParam<ArchiveFormat> {
 protected:
  // The kind is detected from the packed bytes, not taken from the test parameter, so each
  // extraction also depends on DetectType. Calls within one test share dest_, and files from an
  // earlier call stay there.
  Error Extract(const std::vector<ArchiveEntry>& entries, detail::ArchiveLimits limits = {}) {
    const auto bytes = MakeArchive(GetParam(), entries);
    WriteFile(dir_ / "pkg", bytes);
    fs::create_directories(dest_);
    return detail::ExtractFile((dir_ / "pkg").string(), detail::DetectType(bytes), dest_.string(), limits);
  }
  unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The mask 07777 keeps the setuid, setgid and sticky bits, so an entry that retained them
    // would fail the mode checks.
    return st.st_mode & 07777;
  }

  TempDir dir_{"krav-upd-walk"};
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path dest_ = dir_ / "out";
};

TEST_P(ArchiveWalk, FilesAndFoldersOnlyWithMaskedModes) {
  auto err = Extract({
      {"dist/", "", Kind::Dir, 0777},
      {"dist/index.html", "<html>", Kind::File, 0666},
      {"dist/run.sh", "#!/bin/sh", Kind::File, 06777},
      {"dist/link", "/etc/passwd", Kind::Symlink},
      {"dist/hard", "dist/index.html", Kind::Hardlink},
      {"dist/dev", "", Kind::CharDevice},
      {"dist/pipe", "", Kind::Fifo},
      {"dist/deep/er/a.js", "js", Kind::File, 0644},
  });
  // The link, device and pipe entries are passed over without making the whole extraction fail.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(dest_ / "dist/index.html"), "<html>");
  // No entry exists for dist/deep or dist/deep/er, so the walk has to create missing parents
  // itself.
  EXPECT_EQ(ReadFile(dest_ / "dist/deep/er/a.js"), "js");
  // The results match the stored mode masked with 0755: 0666 gives 0644, and 06777 gives 0755 with
  // setuid and setgid gone.
  EXPECT_EQ(Mode(dest_ / "dist/index.html"), 0644u);
  EXPECT_EQ(Mode(dest_ / "dist/run.sh"), 0755u);
  EXPECT_EQ(Mode(dest_ / "dist"), 0755u);
  for (const char* skipped : {"dist/link", "dist/hard", "dist/dev", "dist/pipe"}) {
    // ZIP has no hard links: the writer stores that entry as an empty file.
    if (GetParam() == ArchiveFormat::Zip && std::string_view(skipped) == "dist/hard") continue;
    std::error_code ec;
    // symlink_status looks at the link itself; following it would report a dangling link as
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / skipped, ec))) << skipped;
  }
}

TEST_P(ArchiveWalk, BadNamesFailAndWriteNothingOutside) {
  std::vector<std::string> names = {"../evil.txt", "/tmp/evil.txt", "C:/x", "NUL"};
  // The ZIP reader turns the backslashes of DOS-made entries into slashes.
  if (GetParam() == ArchiveFormat::TarGz) names.push_back("a\\b");
  for (const auto& name : names) {
    const char* bad = name.c_str();
    // A good entry comes first, so the walk has to refuse a bad name further into the archive as
    // well.
    auto err = Extract({{"ok.txt", "ok"}, {bad, "evil"}});
    ASSERT_TRUE(err) << bad;
    // The message joins the folder and the raw name, so "/tmp/evil.txt" shows up with a double
    // slash.
    EXPECT_EQ(err.Message(), "invalid file path: " + dest_.string() + "/" + bad) << bad;
  }
  // From dest_, which is dir_/out, "../evil.txt" would land exactly here.
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
}

TEST_P(ArchiveWalk, LimitsOnEntriesAndUnpackedSize) {
  std::vector<ArchiveEntry> many;
  for (int i = 0; i < 5; ++i) many.push_back({"f" + std::to_string(i), "x"});
  // The entry limit is inclusive: five entries fail against 4 and pass against 5 below, even into
  // a folder the first call may have partly filled.
  auto err = Extract(many, {.maxEntries = 4, .maxUnpacked = 1u << 20});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "more than 4 entries in the archive");
  EXPECT_FALSE(Extract(many, {.maxEntries = 5, .maxUnpacked = 1u << 20}));

  // One entry against a limit of 10 leaves the size as the only limit that can trip: 5000 bytes
  // against 4096.
  err = Extract({{"big", std::string(5000, 'z')}}, {.maxEntries = 10, .maxUnpacked = 4096});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unpacked size larger than 4096 bytes");
}

TEST_P(ArchiveWalk, WalkInMemoryWritesNothing) {
  const auto bytes = MakeArchive(GetParam(), {{"a/b.txt", "b"}, {"../x", "x"}});
  auto err = detail::WalkMemory(bytes, detail::DetectType(bytes), {});
  ASSERT_TRUE(err);
  // No destination folder is involved here, so the message carries the bare entry name.
  EXPECT_EQ(err.Message(), "invalid file path: ../x");
  EXPECT_FALSE(detail::WalkMemory(MakeArchive(GetParam(), {{"a/b.txt", "b"}}), detail::DetectType(bytes), {}));
}

// The lambda supplies the test name suffix, which GoogleTest requires to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Formats, ArchiveWalk, ::testing::Values(ArchiveFormat::Zip, ArchiveFormat::TarGz),
                         [](const auto& info) { return info.param == ArchiveFormat::Zip ? "Zip" : "TarGz"; });

TEST(UpdaterFiles, SpellingOnDiskAndMoveInPlace) {
  TempDir dir("krav-upd-files");
  WriteFile(dir / "geoip.DAT", "old");
  // The lookup ignores case and returns the name as the disk has it; with no match, as in the next
  // check, the path comes back unchanged.
  EXPECT_EQ(detail::SpellingOnDisk((dir / "GeoIP.dat").string()), (dir / "geoip.DAT").string());
  EXPECT_EQ(detail::SpellingOnDisk((dir / "other.dat").string()), (dir / "other.dat").string());

  ::chmod((dir / "geoip.DAT").c_str(), 0640);
  WriteFile(dir / "tmp", "new");
  // The target already exists with mode 0640, and that mode survives the move; the 0644 passed
  // here does not replace it.
  ASSERT_FALSE(detail::MoveInPlace((dir / "tmp").string(), (dir / "geoip.DAT").string(), 0644));
  EXPECT_EQ(ReadFile(dir / "geoip.DAT"), "new");
  struct stat st {};
  ::stat((dir / "geoip.DAT").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Equal arguments must still give different names, so two downloads cannot share a temporary
  // file. Staying in the target's folder keeps a later rename within one file system.
  const auto a = detail::TempBeside((dir / "x").string(), "download");
  const auto b = detail::TempBeside((dir / "x").string(), "download");
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), dir.path());
  EXPECT_EQ(detail::FileDigest((dir / "geoip.DAT").string()), utils::MakeHash(std::string_view("new")));
  // A file that cannot be read yields an invalid hash, so callers have to test IsValid before
  // comparing digests.
  EXPECT_FALSE(detail::FileDigest((dir / "absent").string()).IsValid());
}

}  // namespace
}  // namespace krav::component::updater
