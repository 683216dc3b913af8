/*
 * Tests the path object that answers questions about the home directory, and the text rules for
 * Windows paths. The Path tests fill a PathEnvironment by hand, pass it to Init and then mostly
 * replace the home through SetHomeDir, so the inputs stand in the test itself. Tests that need
 * links or directory listings build them in a temporary directory on the real file system, while
 * the WinPath tests only pass text in and compare text, lengths or flags.
 */
#include "common/path.hpp"
#include "common/winpath.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace krav {
namespace {

namespace fs = std::filesystem;

// A real temporary directory, removed with everything below it.
class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer, and the finished name is copied to dir_ only afterwards. A constructor cannot use the
  // fatal ASSERT macros, hence ADD_FAILURE.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "krav-path-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor. remove_all
  // deletes symbolic links as links, so what they point to is not followed.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& str() const { return dir_; }
  // Joins as plain text. With fs::path an absolute right side would replace the directory, and the
  // result would not be the std::string that the expectations compare with.
  std::string operator/(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

 private:
  std::string dir_;
};

void Touch(const std::string& file) { std::ofstream(file) << "x"; }

// Passing nullopt stands for a user home that is not set. The fixed working directory is then the
// base of the default home, as the last two rows of StartUp show.
PathEnvironment Env(std::optional<std::string> home) {
  PathEnvironment env;
  env.userHome = std::move(home);
  env.workingDir = "/work-dir";
  return env;
}

// Spellings are matched exactly: mixed case such as tRUE and surrounding blanks are not accepted.
// Unknown text reads as false and is not reported as an error.
TEST(Path, EnvBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseEnvBool(t)) << t;
  for (const char* f : {"", "0", "f", "false", "yes", "on", "tRUE", " 1", "true "}) {
    EXPECT_FALSE(ParseEnvBool(f)) << f;
  }
}

// Checks the choice of the home directory. An existing .config/pardex below the user home wins
// even when the XDG variable is set (row 1). If it does not exist, a non-empty XDG value is used
// (row 2), and without one the choice falls back to .config/pardex although it is not there (rows
// 3 and 4).
TEST(Path, StartUp) {
  TempDir tmp;
  fs::create_directories(tmp / "u/.config/pardex");
  fs::create_directories(tmp / "bare");
  struct Case {
    // nullopt is a variable that is not set and "" one that is set to nothing. For home and xdg
    // both lead to the same result.
    std::optional<std::string> home, xdg, skip, safe;
    std::string wantHome;
    bool wantSkip;
    std::vector<std::string> wantSafe;
  } cases[] = {
      {tmp / "u", tmp / "xdg", std::nullopt, std::nullopt, tmp / "u/.config/pardex", false, {}},
      {tmp / "bare", tmp / "xdg", "True", " /a : :/b/ ", tmp / "xdg/pardex", true, {"/a", "/b/"}},
      {tmp / "bare", std::nullopt, "yes", "", tmp / "bare/.config/pardex", false, {}},
      {tmp / "bare", "", "1", "::", tmp / "bare/.config/pardex", true, {}},
      {std::nullopt, std::nullopt, "0", "/x", "/work-dir/.config/pardex", false, {"/x"}},
      {"", std::nullopt, "T", std::nullopt, "/work-dir/.config/pardex", true, {}},
  };
  for (const Case& c : cases) {
    PathEnvironment env = Env(c.home);
    env.xdgConfigHome = c.xdg;
    env.skipSafePathCheck = c.skip;
    // The list is split at colons, the pieces are trimmed and blank ones dropped: " /a : :/b/ "
    // gives /a and /b/, with the trailing slash kept, and "::" gives nothing.
    env.safePaths = c.safe;
    path p;
    p.Init(env);
    EXPECT_EQ(p.HomeDir(), c.wantHome);
    EXPECT_EQ(p.AllowUnsafePath(), c.wantSkip);
    // The home directory comes first in SafePaths, followed by the entries of the variable in
    // their order.
    std::vector<std::string> safe{c.wantHome};
    safe.insert(safe.end(), c.wantSafe.begin(), c.wantSafe.end());
    EXPECT_EQ(p.SafePaths(), safe);
    EXPECT_EQ(p.Config(), "config.yaml");
  }
}

// Absolute paths come back untouched, even with ".." inside. Relative ones are joined to the home
// and cleaned as text, so "./a//b/../c" becomes a/c below it. Resolve does not confine the result:
// "../x" ends at /h/x, and keeping paths inside is the job of IsSafePath.
TEST(Path, DerivedPaths) {
  path p;
  p.Init(Env("/nonexistent-user"));
  p.SetHomeDir("/h/core/");
  // HomeDir returns the text as it was set, with its trailing slash, while the joins below do not
  // double that slash.
  EXPECT_EQ(p.HomeDir(), "/h/core/");
  EXPECT_EQ(p.Resolve("/etc/../x"), "/etc/../x");
  EXPECT_EQ(p.Resolve("ruleset/a.yaml"), "/h/core/ruleset/a.yaml");
  EXPECT_EQ(p.Resolve("./a//b/../c"), "/h/core/a/c");
  EXPECT_EQ(p.Resolve("../x"), "/h/x");
  EXPECT_EQ(p.Resolve(""), "/h/core");
  EXPECT_EQ(p.Cache(), "/h/core/cache.db");
  EXPECT_EQ(p.GetAssetLocation("GeoIP.dat"), "/h/core/GeoIP.dat");
  // The file name is a hash of 32 hex digits, so characters such as "/" and "?" in the URL cannot
  // reach the file system.
  EXPECT_EQ(p.GetPathByHash("proxies", "https://example.com/sub?token=1"),
            "/h/core/proxies/daa4f459649d8e2b0bfd3193283a5081");
  EXPECT_EQ(p.GetPathByHash("rules", ""), "/h/core/rules/d41d8cd98f00b204e9800998ecf8427e");
  // A Windows home keeps its backslashes in slash joins.
  p.SetHomeDir("C:\\Users\\me\\core");
  EXPECT_EQ(p.Cache(), "C:\\Users\\me\\core/cache.db");
}

// A path is admitted when it ends up inside the home or a SAFE_PATHS entry once links are taken
// into account, so both ".." in the text and links on disk can lead out. The target need not
// exist: not-yet.pem is accepted, which lets callers check a file before they create it.
TEST(Path, SafePathCheck) {
  TempDir tmp;
  const std::string home = tmp / "home";
  fs::create_directories(home + "/sub");
  fs::create_directories(tmp / "outside");
  // Shares its leading characters with home. A bare prefix comparison without a separator would
  // let it in.
  fs::create_directories(tmp / "home-evil");
  fs::create_directories(tmp / "shared");
  Touch(home + "/file.txt");
  // One link leads out, one stays inside, and self leaves home by ".." and comes back to it, so
  // self/sub is home/sub and counts as inside.
  fs::create_directory_symlink(tmp / "outside", home + "/out");
  fs::create_directory_symlink("sub", home + "/in");
  fs::create_directory_symlink("../home", home + "/self");
  // The two links point at each other and can never be resolved. The rows for loop1 expect a
  // refusal and not an exception.
  fs::create_symlink("loop2", home + "/loop1");
  fs::create_symlink("loop1", home + "/loop2");
  // A second name for home that lies outside it as text and inside it once the link is resolved.
  fs::create_directory_symlink(home, tmp / "homelink");

  PathEnvironment env = Env(std::nullopt);
  env.safePaths = tmp / "shared" + ":outside:.";  // relative entries admit nothing
  path p;
  p.Init(env);
  p.SetHomeDir(home);

  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"", true},
      {home, true},
      {home + "/", true},
      {home + "/not-yet.pem", true},
      {"certs/not-yet/a.pem", true},
      {home + "/sub/x", true},
      {home + "/in/x", true},
      {home + "/self/sub", true},
      {home + "/sub/../a", true},
      {home + "/file.txt/x", true},
      {tmp / "homelink/a", true},
      {tmp / "shared/x", true},
      {tmp / "shared", true},
      {home + "/out", false},
      {home + "/out/x", false},
      {"out/secret", false},
      {home + "/missing/../out/x", false},
      {home + "/../outside", false},
      {"../etc", false},
      {"home/../../etc", false},
      {"sub/../../outside/x", false},
      {tmp / "home-evil", false},
      {tmp / "home-evil/x", false},
      {home + "/../home-evil/x", false},
      {tmp / "outside/x", false},
      {tmp.str(), false},
      {"/etc/passwd", false},
      {"/", false},
      {home + "/loop1", false},
      {home + "/loop1/x", false},
      {home + std::string("/a\0/../../x", 11), false},
  };
  // The row with the NUL byte passes its length, 11, because a plain literal would end at the NUL.
  // Cut there, the text would be home/a, which lies inside, so this row fails if the check sees
  // only the first part.
  for (const Case& c : cases) EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;

  // The home directory itself may be reached through a link.
  p.SetHomeDir(tmp / "homelink");
  // Home is now set by its link and asked about by its real name, so the base has to be resolved
  // as well as the target.
  EXPECT_TRUE(p.IsSafePath(home + "/sub/x"));
  EXPECT_FALSE(p.IsSafePath(tmp / "homelink/out/x"));

  // No home directory: nothing but SAFE_PATHS.
  p.SetHomeDir("");
  // An empty home must not turn into a base that matches everything. The entries read by Init
  // survive SetHomeDir, so shared is still admitted.
  EXPECT_FALSE(p.IsSafePath(home + "/x"));
  EXPECT_TRUE(p.IsSafePath(tmp / "shared/x"));
}

// A true value switches the check off altogether, so even /etc/passwd passes. Text that is not a
// recognised true value leaves the check on.
TEST(Path, SkipSafePathCheck) {
  struct Case {
    const char* value;
    bool skip;
  } cases[] = {{"True", true}, {"1", true}, {"yes", false}, {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    PathEnvironment env = Env("/nonexistent-user");
    // A std::string must not be built from a null pointer, so the nullptr row leaves the optional
    // empty.
    if (c.value) env.skipSafePathCheck = c.value;
    path p;
    p.Init(env);
    EXPECT_EQ(p.IsSafePath("/etc/passwd"), c.skip) << (c.value ? c.value : "unset");
  }
}

// The message repeats the path as the caller gave it, not cleaned, and lists the home before the
// SAFE_PATHS entries.
TEST(Path, NotSafePathError) {
  PathEnvironment env = Env(std::nullopt);
  env.safePaths = "/a:/b";
  path p;
  p.Init(env);
  p.SetHomeDir("/h");
  Error e = p.ErrNotSafePath("x/../y");
  EXPECT_EQ(e.Message(),
            "path is not subpath of home directory or SAFE_PATHS: x/../y \n allowed paths: [/h /a /b]");
  // Errors from the member and from the free function are both recognised, so callers need not
  // know which one made them.
  EXPECT_TRUE(IsErrNotSafePath(e));
  EXPECT_FALSE(IsErrNotSafePath(errorf("other")));
  EXPECT_TRUE(IsErrNotSafePath(ErrNotSafePath("z")));
}

// Lookups ignore case but return the spelling found on disk, and a default name when nothing
// matches. The steps build on each other: the defaults have to be checked before the files exist,
// because some lookups remember a name once it is found.
TEST(Path, DatabaseLookups) {
  TempDir tmp;
  path p;
  p.Init(Env("/nonexistent-user"));
  p.SetHomeDir(tmp.str());

  // Nothing there: the defaults.
  EXPECT_EQ(p.MMDB(), tmp / "geoip.yulddb");
  EXPECT_EQ(p.GeoIP(), tmp / "GeoIP.dat");
  EXPECT_EQ(p.GeoSite(), tmp / "GeoSite.dat");
  EXPECT_EQ(p.ASN(), tmp / "ASN.mmdb");
  EXPECT_EQ(p.BundleMRS(), tmp / "BundleMRS.7z");

  Touch(tmp / "geoip.yulddb");
  Touch(tmp / "Country.mmdb");
  Touch(tmp / "asn.MMDB");
  Touch(tmp / "geoip.DAT");
  Touch(tmp / "bundlemrs.7Z");
  fs::create_directory(tmp / "GeoSite.dat");  // directories never match
  // Both geoip.yulddb and Country.mmdb fit this lookup. Country.mmdb comes first in byte order, as
  // "C" is 0x43 and "g" is 0x67.
  EXPECT_EQ(p.MMDB(), tmp / "Country.mmdb");
  // GeoIPName reports the name found by the latest of MMDB and GeoIP. It gives Country.mmdb here
  // and geoip.DAT after the GeoIP call below, so the order of these calls matters.
  EXPECT_EQ(p.GeoIPName(), "Country.mmdb");
  EXPECT_EQ(p.GeoIP(), tmp / "geoip.DAT");
  EXPECT_EQ(p.GeoIPName(), "geoip.DAT");
  // The directory is skipped, so this is the default name, which happens to be spelled the same.
  EXPECT_EQ(p.GeoSite(), tmp / "GeoSite.dat");
  EXPECT_EQ(p.GeoSiteName(), "GeoSite.dat");
  EXPECT_EQ(p.ASN(), tmp / "asn.MMDB");
  EXPECT_EQ(p.BundleMRS(), tmp / "bundlemrs.7Z");

  // Removed files: ASN and BundleMRS keep the name found before.
  fs::remove(tmp / "asn.MMDB");
  fs::remove(tmp / "bundlemrs.7Z");
  EXPECT_EQ(p.ASN(), tmp / "asn.MMDB");
  EXPECT_EQ(p.ASNName(), "asn.MMDB");
  EXPECT_EQ(p.BundleMRS(), tmp / "bundlemrs.7Z");

  // Several spellings: the first in byte order wins.
  Touch(tmp / "geosite.dat");
  // Needs a case-sensitive file system, where these names and the directory GeoSite.dat are
  // separate entries. GEOSITE.DAT wins because "E" (0x45) sorts before "e" (0x65).
  Touch(tmp / "GEOSITE.DAT");
  EXPECT_EQ(p.GeoSite(), tmp / "GEOSITE.DAT");

  // An unreadable home directory answers "".
  p.SetHomeDir(tmp / "missing");
  // This differs from a readable directory without the file, which gives the default name. Names
  // remembered from the earlier lookups are not used either.
  for (const std::string& got : {p.MMDB(), p.ASN(), p.GeoIP(), p.GeoSite(), p.BundleMRS()}) {
    EXPECT_EQ(got, "");
  }
}

// HomeDir and Cache run while another thread replaces the home. Each read has to give one whole
// value: /a, /b, or the one from Init if the writer has not started yet.
TEST(Path, ConcurrentReaders) {
  path p;
  p.Init(Env("/nonexistent-user"));
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) p.SetHomeDir(i % 2 ? "/a" : "/b");
  });
  for (int i = 0; i < 200; ++i) {
    std::string h = p.HomeDir();
    EXPECT_TRUE(h == "/a" || h == "/b" || h == "/nonexistent-user/.config/pardex") << h;
    (void)p.Cache();
  }
  // The writer uses p by reference, so it has to end before p is destroyed. Destroying a thread
  // that was not joined would also end the program.
  writer.join();
  EXPECT_EQ(&homePaths(), &homePaths());
}

// Containment by Windows rules, judged from the text: case and the kind of slash do not matter,
// and core2 is not below core. Reserved device names are refused in a component even with an
// extension (con.txt), while console is an ordinary name. A colon after the drive names a stream
// and is refused, a relative base contains nothing, and for network paths the share belongs to the
// volume.
TEST(WinPath, Within) {
  struct Case {
    const char* base;
    const char* target;
    bool within;
  } cases[] = {
      {"C:\\core", "C:\\core\\certs\\a.pem", true},
      {"C:\\core", "C:\\core", true},
      {"C:\\core", "C:\\core\\", true},
      {"C:\\core", "c:/CORE/certs/a.pem", true},
      {"C:\\core", "C:\\core2\\a.pem", false},
      {"C:\\core", "C:\\x", false},
      {"C:\\core", "C:\\core\\..\\x", false},
      {"C:\\core", "D:\\core\\a", false},
      {"C:\\core", "\\core\\a", false},
      {"C:\\core", "C:\\core\\NUL", false},
      {"C:\\core", "C:\\core\\sub\\con.txt", false},
      {"C:\\core", "C:\\core\\COM1", false},
      {"C:\\core", "C:\\core\\a.pem:stream", false},
      {"C:\\core", "C:\\core\\console", true},
      {"core", "C:\\core\\a", false},
      {"\\\\srv\\share\\core", "\\\\srv\\share\\core\\a", true},
      {"\\\\srv\\share\\core", "\\\\srv\\other\\core\\a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winpath::IsWithin(c.base, c.target), c.within) << c.base << " | " << c.target;
  }
}

TEST(WinPath, TextRules) {
  struct CleanCase {
    const char* in;
    const char* out;
  } cleans[] = {
      {"", "."},          {"C:", "C:."},           {"C:\\", "C:\\"},
      {"c:/a//b/./c", "c:\\a\\b\\c"},               {"C:\\a\\..\\..\\b", "C:\\b"},
      {"a\\..\\..\\b", "..\\b"},                    {"\\\\srv\\share\\a\\..", "\\\\srv\\share\\"},
      {"a/../c:", ".\\c:"},                         {"\\a\\..\\??\\c:\\b", "\\.\\??\\c:\\b"},
  };
  for (const CleanCase& c : cleans) EXPECT_EQ(winpath::Clean(c.in), c.out) << c.in;

  EXPECT_EQ(winpath::Join({"C:\\core", "..\\x"}), "C:\\x");
  EXPECT_EQ(winpath::Join({"C:\\core", "ruleset/a.yaml"}), "C:\\core\\ruleset\\a.yaml");
  // No separator is added after a bare drive, since C:a is relative to the drive's current
  // directory and C:\a is not.
  EXPECT_EQ(winpath::Join({"C:", "a"}), "C:a");
  // The two backslashes are merged, so that joining cannot turn a rooted path into a network
  // share. Joining only empty parts gives "", whereas Clean turns "" into ".".
  EXPECT_EQ(winpath::Join({"\\", "\\srv\\share"}), "\\srv\\share");
  EXPECT_EQ(winpath::Join({"", ""}), "");

  // An absolute path needs both a volume and a root: C:a lacks the root and \a the volume. The
  // volume length is in bytes: \\srv is 5 and \share is 6, which makes 11.
  struct AbsCase {
    const char* in;
    bool abs;
    std::size_t vol;
  } abss[] = {
      {"C:\\a", true, 2},          {"c:/a", true, 2},        {"C:a", false, 2},
      {"\\a", false, 0},           {"a", false, 0},          {"\\\\srv\\share\\a", true, 11},
      {"\\\\.\\C:\\a", true, 6},   {"\\\\?\\UNC\\srv\\sh\\a", true, 14},
      {"\\\\\\a", false, 0},       {"", false, 0},
  };
  for (const AbsCase& c : abss) {
    EXPECT_EQ(winpath::IsAbs(c.in), c.abs) << c.in;
    EXPECT_EQ(winpath::VolumeNameLen(c.in), c.vol) << c.in;
  }

  // A local path never climbs above its starting point and names no device. a\..\b stays inside,
  // while a\..\.. ends one level above. Device names count with an extension, with a trailing
  // blank and in later components, and a superscript one counts as the digit in lpt1.
  struct LocalCase {
    const char* in;
    bool local;
  } locals[] = {
      {"a", true},        {"a\\b", true},      {".", true},       {"a\\..\\b", true},
      {"", false},        {"..", false},       {"..\\a", false},  {"a\\..\\..", false},
      {"\\a", false},     {"C:a", false},      {"NUL", false},    {"nul.txt", false},
      {"aux ", false},    {"a\\CONOUT$", false}, {"lpt\u00b9", false}, {"conx", true},
  };
  for (const LocalCase& c : locals) EXPECT_EQ(winpath::IsLocal(c.in), c.local) << c.in;

  std::string rel;
  // From C:\a\b to C:\a\c\d the common part is C:\a, so the way is one step up and then c\d.
  ASSERT_TRUE(winpath::Rel("C:\\a\\b", "C:\\a\\c\\d", rel));
  EXPECT_EQ(rel, "..\\c\\d");
  ASSERT_TRUE(winpath::Rel("C:\\A", "c:\\a\\x", rel));
  EXPECT_EQ(rel, "x");
  // No relative path leads from one drive to another. In the next case the way back down would
  // need the name of a directory that "..\a" does not tell.
  EXPECT_FALSE(winpath::Rel("C:\\a", "D:\\a", rel));
  EXPECT_FALSE(winpath::Rel("..\\a", "b", rel));

  using List = std::vector<std::string>;
  EXPECT_EQ(winpath::SplitList(""), List{});
  // Quotes protect the semicolon inside them and are removed. Each of the two final separators
  // adds an empty entry, although an empty text gives no entry at all.
  EXPECT_EQ(winpath::SplitList("\"C:\\a;b\";D:\\x;;"), (List{"C:\\a;b", "D:\\x", "", ""}));
  EXPECT_TRUE(winpath::EqualFold("GeoIP.DAT", "geoip.dat"));
  EXPECT_FALSE(winpath::EqualFold("a", "ab"));
}

}  // namespace
}  // namespace krav
