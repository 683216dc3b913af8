// The updaters against a loopback nginx: geo databases (entity tags and 304
// from nginx itself), the dashboard archive, and the core package over
// HTTPS with a test CA as the only trusted root.
#include "component/updater/updater.hpp"

#include "common/path.hpp"
#include "component/ca/ca.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/mmdb_writer.hpp"
#include "testing/archives.hpp"
#include "testing/certs.hpp"
#include "testing/files.hpp"
#include "testing/geodata_files.hpp"
#include "testing/holding_server.hpp"
#include "testing/http_server.hpp"
#include "testing/log.hpp"
#include "testing/nginx.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

namespace krav::component::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using geodata::testing::MMDBValue;
using geodata::testing::MMDBWriter;
using testsupport::ArchiveEntry;
using testsupport::ArchiveFormat;
using testsupport::MakeArchive;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using D = testsupport::router::Domain;

// The same code must give the same bytes on each call: tests serve one result, install another and
// expect the updater to see no difference.
std::string CountryDb(const char* code) {
  MMDBWriter w("Yuld-geoip0");
  w.Insert(IpPrefix::Parse("127.0.0.2/32").value(), MMDBValue(code));
  TempDir t("krav-upd-mmdb");
  EXPECT_TRUE(w.WriteFile((t / "db").string()));
  return ReadFile(t / "db");
}

// The number is what tells an old database from a new one when the tests compare file contents.
std::string AsnDb(uint32_t number) {
  MMDBWriter w("GeoLite2-ASN");
  w.Insert(IpPrefix::Parse("127.0.0.3/32").value(),
           MMDBValue(MMDBValue::Map{{"autonomous_system_number", MMDBValue(number)},
                                    {"autonomous_system_organization", "Example"}}));
  TempDir t("krav-upd-asn");
  EXPECT_TRUE(w.WriteFile((t / "db").string()));
  return ReadFile(t / "db");
}

std::string Site(const char* domain) { return testsupport::GeoSiteBytes({{"cn", {{D::RootDomain, domain, {}}}}}); }

fs::file_time_type MTime(const fs::path& p) { return fs::last_write_time(p); }

// Names in the folder that begin with a dot: the updaters' temporary files.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (!name.empty() && name[0] == '.') out.push_back(name);
  }
  return out;
}

// Gives each test a home folder of its own and an nginx that serves files from another one. The
// home path, download locations, readers and caches belong to the whole process, so whatever a
// test changes there has to be put back in TearDown.
class NginxHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram(testsupport::kNginx)) GTEST_SKIP() << "nginx is not installed";
    // Taken before the home is replaced. It stays empty when the test is skipped above, and
    // TearDown, which runs even then, uses that to leave the home alone.
    saved_ = homePaths().HomeDir();
    homePaths().SetHomeDir(home_.path().string());
    ASSERT_TRUE(nginx_.Start(web_.path())) << ReadFile(web_ / "error.log");
  }
  void TearDown() override {
    // Readers and caches filled from this test's home must go, or the next test could be answered
    // from files that are no longer its own.
    geodata::SetURLs({});
    geodata::ReloadIP();
    geodata::ReloadASN();
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
    if (!saved_.empty()) homePaths().SetHomeDir(saved_);
  }
  void Urls(const std::string& mmdb, const std::string& asn, const std::string& geoip, const std::string& geosite) {
    // The order differs from the parameters: SetURLs takes GeoIP, MMDB, ASN, GeoSite. An empty
    // name is passed on as an empty location, which the updaters report as "no download location",
    // and not as the server's root.
    geodata::SetURLs({geoip.empty() ? "" : nginx_.Url(geoip), mmdb.empty() ? "" : nginx_.Url(mmdb),
                      asn.empty() ? "" : nginx_.Url(asn), geosite.empty() ? "" : nginx_.Url(geosite)});
  }
  // Lines of the access log holding needle; nginx writes a line after its
  // answer, so wait (at most 5 s) for at least expected of them.
  int Count(std::string_view needle, int expected = 0) {
    int n = 0;
    for (int tries = 0; tries < 100; ++tries) {
      // The whole log is read and counted again on each try, so n never adds up over tries. If the
      // time runs out, the last count is returned and the caller's comparison fails.
      const auto log = nginx_.AccessLog();
      n = 0;
      // Occurrences are counted, so pick a needle that appears once in a log line. With the
      // default expected of 0 the first count is returned without waiting.
      for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
      if (n >= expected) break;
      std::this_thread::sleep_for(50ms);
    }
    return n;
  }

  TempDir home_{"krav-upd-home"};
  // Declared before nginx_, so the server object is destroyed first, while the folder it serves
  // from still has its owner.
  TempDir web_{"krav-upd-web"};
  testsupport::Nginx nginx_;
  std::string saved_;
};

// ---- geo databases ----------------------------------------------------------

using GeoUpdate = NginxHome;

// Goes through the three outcomes of a download in turn: the same bytes, new bytes, and a 304
// answer. Both the file's time and the number of "Load MMDB file" lines are followed, since an
// update must neither rewrite the file nor reopen the reader without need.
TEST_F(GeoUpdate, UnchangedContentAndNotModifiedWriteNothing) {
  nginx_.Serve("Country.mmdb", CountryDb("BL"));
  WriteFile(home_ / "Country.mmdb", CountryDb("BL"));
  // An hour back, so that even a rewrite with equal bytes would show as a changed time.
  const auto old = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(home_ / "Country.mmdb", old);
  Urls("Country.mmdb", "", "", "");
  geodata::ReloadIP();
  testsupport::LogCapture logs;
  // Opens the reader now, which gives the first load line; later counts are measured against it.
  geodata::IPInstance();
  EXPECT_EQ(logs.Count("Load MMDB file: ", log::LogLevel::INFO), 1);

  // The same bytes: nothing written, the reader stays.
  EXPECT_FALSE(RunSync(UpdateMMDB()));
  // An Error that tests false means success, so finding nothing to change is not a failure.
  EXPECT_FALSE(RunSync(UpdateMMDBWithPath((home_ / "Country.mmdb").string())));
  EXPECT_EQ(MTime(home_ / "Country.mmdb"), old);
  geodata::IPInstance();
  EXPECT_EQ(logs.Count("Load MMDB file: ", log::LogLevel::INFO), 1);

  // New content replaces the file, and the next look-up reads it.
  nginx_.Serve("Country.mmdb", CountryDb("JP"));
  EXPECT_FALSE(RunSync(UpdateMMDB()));
  EXPECT_EQ(ReadFile(home_ / "Country.mmdb"), CountryDb("JP"));
  const uint8_t ip[] = {127, 0, 0, 2};
  EXPECT_EQ(geodata::IPInstance()->LookupCode(ip), std::vector<std::string>{"JP"});
  EXPECT_EQ(logs.Count("Load MMDB file: ", log::LogLevel::INFO), 2);

  // Asked again: conditional on the stored entity tag, nginx answers 304.
  const auto written = MTime(home_ / "Country.mmdb");
  // Earlier requests may have been answered with 304 as well, so only the increase is checked: one
  // more request, one more line.
  const int notModified = Count("\" 304 ");
  EXPECT_FALSE(RunSync(UpdateMMDB()));
  // Passing the expected number makes Count wait for nginx to write the line; without it the log
  // could be read too early.
  EXPECT_EQ(Count("\" 304 ", notModified + 1), notModified + 1);
  EXPECT_EQ(MTime(home_ / "Country.mmdb"), written);
  geodata::IPInstance();
  EXPECT_EQ(logs.Count("Load MMDB file: ", log::LogLevel::INFO), 2);
  EXPECT_TRUE(Leftovers(home_.path()).empty());
}

// Each case breaks one step, either the download or the check of its content, and compares the
// installed file byte for byte before and after. The message tells at which step the update
// stopped.
TEST_F(GeoUpdate, FailuresLeaveTheCurrentFile) {
  nginx_.Serve("empty.mmdb", "");
  nginx_.Serve("page.html", "<html><body>Not here</body></html>");
  // This file and the next are well formed but lack the "cn" list, so they show that parsing alone
  // is not enough to be installed.
  nginx_.Serve("nocn.dat", testsupport::GeoIPBytes({{"jp", {"10.0.0.0/8"}}}));
  nginx_.Serve("nocnsite.dat", testsupport::GeoSiteBytes({{"jp", {{D::RootDomain, "a.jp", {}}}}}));
  nginx_.Serve("junk.dat", "not a geo file at all");
  WriteFile(home_ / "Country.mmdb", CountryDb("BL"));
  WriteFile(home_ / "ASN.mmdb", AsnDb(64500));
  WriteFile(home_ / "GeoIP.dat", testsupport::GeoIPBytes({{"cn", {"10.0.0.0/8"}}}));
  WriteFile(home_ / "GeoSite.dat", Site("old.cn"));

  using Op = awaitable<Error> (*)();
  using PathOp = awaitable<Error> (*)(std::string);
  struct Case {
    const char* served;  // empty: no download location
    // Exactly one of op and pathOp is set in a case. The first finds its file in the home folder,
    // the second is given the full path.
    Op op;
    PathOp pathOp;
    std::string_view file;
    std::string message;  // exact, or a prefix ending in "..."
  } cases[] = {
      {"empty.mmdb", UpdateASN, nullptr, "ASN.mmdb", "can't download ASN database file: no data"},
      {"missing.mmdb", UpdateMMDB, nullptr, "Country.mmdb", "can't download MMDB database file: 404 Not Found"},
      {"missing.mmdb", nullptr, UpdateMMDBWithPath, "Country.mmdb",
       "can't download MMDB database file: 404 Not Found"},
      {"page.html", UpdateMMDB, nullptr, "Country.mmdb", "invalid MMDB database file: ..."},
      {"page.html", nullptr, UpdateASNWithPath, "ASN.mmdb", "invalid ASN database file: ..."},
      {"nocn.dat", UpdateGeoIp, nullptr, "GeoIP.dat", "invalid GeoIP database file: country cn not found"},
      {"nocnsite.dat", nullptr, UpdateGeoSiteWithPath, "GeoSite.dat",
       "invalid GeoSite database file: list cn not found"},
      {"junk.dat", UpdateGeoSite, nullptr, "GeoSite.dat",
       "invalid GeoSite database file: proto: cannot parse invalid wire-format data"},
      {"", UpdateGeoSite, nullptr, "GeoSite.dat", "can't download GeoSite database file: no download location"},
  };
  for (const auto& c : cases) {
    const std::string before = ReadFile(home_ / c.file);
    const std::string served = c.served;
    // All four locations get the same name, so the case need not say which of them its updater
    // reads.
    Urls(served, served, served, served);
    // The result is true for a failure, and the with-path form gets the very file that is compared
    // below.
    Error err = c.op ? RunSync(c.op()) : RunSync(c.pathOp((home_ / c.file).string()));
    ASSERT_TRUE(err) << c.message;
    // The length test comes first because size() - 3 would wrap around for a shorter message. The
    // prefix form serves messages whose end comes from the database reader.
    if (c.message.size() > 3 && c.message.substr(c.message.size() - 3) == "...")
      EXPECT_EQ(err.Message().rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << err.Message();
    else
      EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(ReadFile(home_ / c.file), before) << c.message;
  }
  EXPECT_TRUE(Leftovers(home_.path()).empty());

  // A with-path target whose folder is missing: nothing is created.
  nginx_.Serve("GeoIP.dat", testsupport::GeoIPBytes({{"cn", {"10.0.0.0/8"}}}));
  Urls("", "", "GeoIP.dat", "");
  // The download and the content are good here, so the failure can only come from saving. The
  // missing folder must be reported and not created.
  auto err = RunSync(UpdateGeoIpWithPath((home_ / "absent" / "GeoIP.dat").string()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("can't save GeoIP database file: open ", 0), 0u) << err.Message();
  EXPECT_FALSE(fs::exists(home_ / "absent"));

  // A failed with-path download still reopens the reader.
  testsupport::LogCapture logs;
  geodata::ASNInstance();
  Urls("", "missing.mmdb", "", "");
  EXPECT_TRUE(RunSync(UpdateASNWithPath((home_ / "ASN.mmdb").string())));
  geodata::ASNInstance();
  EXPECT_GE(logs.Count("Load ASN file: ", log::LogLevel::INFO), 1);
}

// Loading the same list name twice must not give back a matcher built from the old file, so an
// update has to drop what was cached for "cn".
TEST_F(GeoUpdate, NextMatchUsesTheNewList) {
  // No GeoSite file yet: the download creates it.
  nginx_.Serve("GeoSite.dat", Site("old.cn"));
  Urls("", "", "", "GeoSite.dat");
  ASSERT_FALSE(RunSync(UpdateGeoSite()));
  auto before = geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_TRUE((*before)->ApplyDomain("www.old.cn"));

  nginx_.Serve("GeoSite.dat", Site("new.cn"));
  ASSERT_FALSE(RunSync(UpdateGeoSite()));
  auto after = geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE((*after)->ApplyDomain("www.new.cn"));
  // The old domain has to be gone as well: the new list replaces the old one and is not merged
  // into it.
  EXPECT_FALSE((*after)->ApplyDomain("www.old.cn"));
}

// The path asks for "GeoSite.dat" but the folder holds "geosite.dat". The update must go into the
// file that exists, or two files differing only in case would lie side by side.
TEST_F(GeoUpdate, WithPathKeepsTheSpellingOnDisk) {
  WriteFile(home_ / "geosite.dat", Site("old.cn"));
  nginx_.Serve("GeoSite.dat", Site("new.cn"));
  Urls("", "", "", "GeoSite.dat");
  ASSERT_FALSE(RunSync(UpdateGeoSiteWithPath((home_ / "GeoSite.dat").string())));
  EXPECT_EQ(ReadFile(home_ / "geosite.dat"), Site("new.cn"));
  // Meaningful on a case-sensitive file system; elsewhere this name would find "geosite.dat" too.
  EXPECT_FALSE(fs::exists(home_ / "GeoSite.dat"));
}

TEST_F(GeoUpdate, AllAtOnceUpdatesWhatIsInUseAndOneAtATime) {
  // GeoIP in use with the data-file mode: GeoIP.dat is fetched, not the MMDB.
  WriteFile(home_ / "GeoIP.dat", testsupport::GeoIPBytes({{"cn", {"10.0.0.0/8"}}}));
  WriteFile(home_ / "GeoSite.dat", Site("old.cn"));
  WriteFile(home_ / "ASN.mmdb", AsnDb(64500));
  nginx_.Serve("GeoIP.dat", testsupport::GeoIPBytes({{"cn", {"11.0.0.0/8"}}}));
  nginx_.Serve("GeoSite.dat", Site("new.cn"));
  nginx_.Serve("ASN.mmdb", AsnDb(64501));
  nginx_.Serve("Country.mmdb", CountryDb("JP"));
  Urls("Country.mmdb", "ASN.mmdb", "GeoIP.dat", "GeoSite.dat");
  // Set before InitGeoIP, because the mode decides whether GeoIP.dat or the MMDB is the database
  // in use.
  geodata::SetGeodataMode(true);
  // These three calls mark the databases as in use, and UpdateGeoDatabases fetches only marked
  // ones. The marks last for the life of the process.
  ASSERT_FALSE(geodata::InitGeoIP());
  ASSERT_FALSE(geodata::InitGeoSite());
  ASSERT_FALSE(geodata::InitASN());

  testsupport::LogCapture logs;
  auto err = RunSync(UpdateGeoDatabases());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(nginx_.Hits("GeoIP.dat", 1), 1);
  // Country.mmdb is served and has a location, so no request for it means that the mode kept it
  // out, not that it was unavailable.
  EXPECT_EQ(nginx_.Hits("Country.mmdb"), 0);
  EXPECT_EQ(ReadFile(home_ / "GeoSite.dat"), Site("new.cn"));
  EXPECT_EQ(ReadFile(home_ / "ASN.mmdb"), AsnDb(64501));
  EXPECT_EQ(logs.Count("[GEO] Start updating GEO database", log::LogLevel::INFO), 1);
  EXPECT_EQ(logs.Count("[GEO] Updating GEO database", log::LogLevel::INFO), 1);

  // A second run while one waits on a server that never answers.
  {
    // Held in an optional so that the server can be destroyed in the middle of the test, which is
    // what releases the first run.
    std::optional<testsupport::HoldingServer> held;
    held.emplace();
    const std::string url = fmt::format("http://127.0.0.1:{}/GeoSite.dat", held->Port());
    geodata::SetURLs({url, url, url, url});
    std::promise<Error> first;
    auto done = first.get_future();
    std::thread t([&first] { first.set_value(RunSync(UpdateGeoDatabases())); });
    // A connection proves that the first run is under way; starting the second any earlier could
    // let it win. The wait is at most 1,000 steps of 10 ms, about 10 s.
    for (int i = 0; i < 1000 && held->Accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(held->Accepted(), 1);
    // Drops the lines of the first run, so that the count below speaks for the second alone.
    logs.Clear();
    auto second = RunSync(UpdateGeoDatabases());
    ASSERT_TRUE(second);
    EXPECT_EQ(second.Message(), "GEO database is updating, skip");
    EXPECT_EQ(logs.Count("[GEO] Updating GEO database", log::LogLevel::INFO), 0);
    // The server goes away with the held connections: the first run ends.
    held.reset();
    const bool ended = done.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    t.join();
    // The first run lost its connections without an answer, so it must end with an error and not
    // pass as an update.
    if (ended) EXPECT_TRUE(done.get());
  }
  // The mode is process-wide and TearDown does not reset it, so later tests would otherwise look
  // for GeoIP.dat.
  geodata::SetGeodataMode(false);
}

// Right after start no rule has asked for a database: nothing is fetched.
// The check runs in a fresh process (the in-use marks never clear).
TEST(GeoUpdateAtStart, NothingInUseFetchesNothing) {
  // In this style the child starts the test program afresh instead of going on from a fork, so
  // marks set by tests that ran before are not carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the update succeeded and the server saw no connection. The
  // locations are set, so a fetch would be possible and would be noticed.
  EXPECT_EXIT(
      {
        // A fetch would be cut at once, not held.
        testsupport::HoldingServer held("", testsupport::HoldingServer::Then::Reset);
        const std::string url = fmt::format("http://127.0.0.1:{}/db", held.Port());
        geodata::SetURLs({url, url, url, url});
        const bool ok = !RunSync(UpdateGeoDatabases());
        std::_Exit(ok && held.Accepted() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the dashboard ----------------------------------------------------------

using UiUpdate = NginxHome;

TEST_F(UiUpdate, ArchivesInstallWithoutTheirTopFolder) {
  // Everything lies under "dist/", so that folder is dropped on installing. The second archive has
  // its files at the top and is installed as it is.
  nginx_.Serve("ui.zip", MakeArchive(ArchiveFormat::Zip, {{"dist/", "", ArchiveEntry::Kind::Dir},
                                                          {"dist/index.html", "zip ui"},
                                                          {"dist/assets/app.js", "js"}}));
  nginx_.Serve("ui.tgz", MakeArchive(ArchiveFormat::TarGz, {{"index.html", "tgz ui"},
                                                            {"passwd", "/etc/passwd", ArchiveEntry::Kind::Symlink}}));
  // Without a folder name the dashboard goes into "ui" in the home folder.
  auto ui = NewUiUpdater("", nginx_.Url("ui.zip"), "");
  EXPECT_FALSE(ui->AutoDownload());
  ASSERT_FALSE(RunSync(ui->DownloadUI()));
  EXPECT_EQ(ReadFile(home_ / "ui" / "index.html"), "zip ui");
  EXPECT_EQ(ReadFile(home_ / "ui" / "assets" / "app.js"), "js");

  // A new archive replaces the whole folder.
  ASSERT_FALSE(RunSync(NewUiUpdater("", nginx_.Url("ui.tgz"), "")->DownloadUI()));
  EXPECT_EQ(ReadFile(home_ / "ui" / "index.html"), "tgz ui");
  // The second archive has no "assets", so a leftover one would mean that files were merged into
  // the old folder.
  EXPECT_FALSE(fs::exists(home_ / "ui" / "assets"));
  std::error_code ec;
  // symlink_status looks at the link itself. Following it would test /etc/passwd instead and say
  // nothing about whether the link was installed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "ui" / "passwd", ec)));
  EXPECT_TRUE(Leftovers(home_.path()).empty());
}

// The automatic form gives no error to its caller; what happened is visible only in the log, so
// the log and the request count are checked.
TEST_F(UiUpdate, AutomaticDownloadOnlyIntoAnEmptyFolder) {
  nginx_.Serve("ui.zip", MakeArchive(ArchiveFormat::Zip, {{"index.html", "ui"}}));
  testsupport::LogCapture logs;
  auto ui = NewUiUpdater("dash", nginx_.Url("ui.zip"), "");
  RunSync(ui->AutoDownloadUI());
  EXPECT_EQ(ReadFile(home_ / "dash" / "index.html"), "ui");
  // The folder now holds index.html, so this run must stop before any request, which leaves the
  // count of hits at one.
  RunSync(ui->AutoDownloadUI());
  EXPECT_EQ(logs.Count("UI already exists, skip downloading", log::LogLevel::INFO), 1);
  EXPECT_EQ(nginx_.Hits("ui.zip", 1), 1);

  // An empty location downloads nothing.
  logs.Clear();
  RunSync(NewUiUpdater("other", "", "")->AutoDownloadUI());
  EXPECT_EQ(logs.Count("Error downloading UI: can't download file: no download location", log::LogLevel::ERROR), 1);
}

TEST_F(UiUpdate, FailuresKeepTheInstalledDashboard) {
  // The harmless entry comes first on purpose: by the time the bad path is met, something may
  // already be unpacked, and none of it may reach the installed folder.
  nginx_.Serve("evil.zip", MakeArchive(ArchiveFormat::Zip, {{"ok.txt", "ok"}, {"../evil.txt", "evil"}}));
  // A drive letter, and below it a device name reserved on Windows, are refused on any platform
  // the test runs on.
  nginx_.Serve("drive.zip", MakeArchive(ArchiveFormat::Zip, {{"C:/x", "x"}}));
  nginx_.Serve("nul.tgz", MakeArchive(ArchiveFormat::TarGz, {{"NUL", "x"}}));
  nginx_.Serve("short.bin", "abc");
  nginx_.Serve("page.html", "<html>error</html>");
  fs::create_directories(home_ / "ui");
  WriteFile(home_ / "ui" / "index.html", "installed");
  const std::string ui = (home_ / "ui").string();
  struct Case {
    const char* served;
    std::string message;
  } cases[] = {
      {"evil.zip", "can't extract compressed file: invalid file path: "},
      {"drive.zip", "can't extract compressed file: invalid file path: "},
      {"nul.tgz", "can't extract compressed file: invalid file path: "},
      {"short.bin", "can't extract compressed file: unknown or unsupported file type"},
      {"page.html", "can't extract compressed file: unknown or unsupported file type"},
      {"missing.zip", "can't download file: 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto err = RunSync(NewUiUpdater("", nginx_.Url(c.served), "")->DownloadUI());
    ASSERT_TRUE(err) << c.served;
    EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
    EXPECT_EQ(ReadFile(home_ / "ui" / "index.html"), "installed") << c.served;
    // Exactly one entry, index.html, may be in the folder. This would catch "ok.txt" from a partly
    // unpacked archive.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "ui"), fs::directory_iterator()), 1) << c.served;
  }
  // Depending on the folder used for unpacking, "../evil.txt" could land in the home or one level
  // above it, so both places are checked.
  EXPECT_FALSE(fs::exists(home_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(home_.path().parent_path() / "evil.txt"));
  EXPECT_TRUE(Leftovers(home_.path()).empty());
}

TEST_F(UiUpdate, TheHomeDirectoryIsNeverTheDashboardFolder) {
  nginx_.Serve("ui.zip", MakeArchive(ArchiveFormat::Zip, {{"index.html", "ui"}}));
  // The home one level down, so that ".." stays inside the test's folder.
  fs::create_directories(home_ / "h");
  homePaths().SetHomeDir((home_ / "h").string());
  WriteFile(home_ / "h" / "config.yaml", "keep");
  // With the home at "h", these name the home itself, its parent, and the home again by a detour
  // with a trailing slash. Installing replaces the whole folder, so accepting one of them would
  // wipe config.yaml.
  for (const char* folder : {".", "..", "../h/"}) {
    auto err = RunSync(NewUiUpdater(folder, nginx_.Url("ui.zip"), "")->DownloadUI());
    ASSERT_TRUE(err) << folder;
    EXPECT_NE(err.Message().find("holds the permitted folder"), std::string::npos) << err.Message();
  }
  EXPECT_EQ(ReadFile(home_ / "h" / "config.yaml"), "keep");
  // The folder is checked before the download, so no request reaches the server.
  EXPECT_EQ(nginx_.Hits("ui.zip"), 0);
}

// Two runs install into the same place at once. Both must succeed and leave one complete copy,
// whichever finishes last, which needs a separate temporary folder for each.
TEST_F(UiUpdate, OverlappingRunsUseTheirOwnFolders) {
  nginx_.Serve("ui.zip", MakeArchive(ArchiveFormat::Zip, {{"dist/index.html", std::string(1 << 20, 'u')}}));
  auto a = NewUiUpdater("", nginx_.Url("ui.zip"), "");
  auto b = NewUiUpdater("", nginx_.Url("ui.zip"), "");
  // Written by the two threads and read only after both joins, so no lock is needed.
  Error ea, eb;
  std::thread ta([&] { ea = RunSync(a->DownloadUI()); });
  std::thread tb([&] { eb = RunSync(b->DownloadUI()); });
  ta.join();
  tb.join();
  EXPECT_FALSE(ea) << ea.Message();
  EXPECT_FALSE(eb) << eb.Message();
  // The full 1,048,576 bytes must be there; a smaller size would mean that one run had picked up
  // the other's unfinished file.
  EXPECT_EQ(ReadFile(home_ / "ui" / "index.html").size(), 1u << 20);
  EXPECT_TRUE(Leftovers(home_.path()).empty());
}

// ---- the core executable ----------------------------------------------------

class CoreUpdate : public ::testing::Test {
 protected:
  // Sets up an HTTPS server whose certificate comes from a root made for the test, a new signing
  // key pair, and an "old" executable to be replaced. Trust in the server and the signature of the
  // package are separate, so tests can break one and keep the other.
  void SetUp() override {
    if (!testsupport::HaveProgram(testsupport::kNginx)) GTEST_SKIP() << "nginx is not installed";
    // sodium_init gives 1 when the library is already set up, as from the second test on, so only
    // a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    root_ = testsupport::MakeCert("Updater Test Root", "", true, nullptr);
    // The download addresses use the bare IP, so the certificate must name it as an IP entry; a
    // DNS name would not match.
    auto leaf = testsupport::MakeCert("127.0.0.1", "IP:127.0.0.1", false, &root_);
    WriteFile(web_ / "leaf.pem", leaf.certPem);
    WriteFile(web_ / "leaf.key", leaf.keyPem);
    const std::string d = web_.path().string();
    // The text is a format string: doubled braces become nginx's own, while {port} and {root} are
    // filled in when the server starts.
    ASSERT_TRUE(nginx_.Start(web_.path(), "server {{ listen 127.0.0.1:{port} ssl; ssl_certificate " + d +
                                              "/leaf.pem; ssl_certificate_key " + d + "/leaf.key; root {root}; }}"))
        << ReadFile(web_ / "error.log");
    Trust(root_.certPem);
    crypto_sign_keypair(pk_, sk_);
    // Two hex digits for each byte and one place for the terminating zero, which sodium_bin2hex
    // writes.
    char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, pk_, sizeof pk_);
    settings_ = {Base("release/"), Base("alpha/"), hex};
    exe_ = work_ / "KravCore";
    Install("old");
  }
  // Trust replaced the roots for the whole process, so the usual ones are loaded again for the
  // tests that follow.
  void TearDown() override { ca::Init(ca::Settings::FromProcess()); }

  void Trust(const std::string& pem) {
    ca::Settings s;
    // The lambda keeps its own copy of the text, because it may be called after the caller's
    // string is gone; one test passes a member of a temporary.
    s.BuiltinCertificates = [pem] { return pem; };
    // Failing here leaves pem as the only source of roots, so the result does not depend on the
    // machine.
    s.SystemRoots = [] { return Result<component::tls::CertPoolPtr>(Error::New("no system roots in this test")); };
    ca::Init(s);
  }
  std::string Base(const std::string& channel) {
    return fmt::format("https://127.0.0.1:{}/{}", nginx_.Port(), channel);
  }
  // The executable is a shell script that prints one word, so running it shows which version is in
  // place.
  void Install(const std::string& says) {
    WriteFile(exe_, "#!/bin/sh\necho " + says + "\n");
    ::chmod(exe_.c_str(), 0755);
  }
  std::string Run(const fs::path& p) { return testsupport::RunCommand(p.string()).out; }
  static std::string Exe(const std::string& says) { return "#!/bin/sh\necho " + says + "\n"; }
  std::string Package(const std::vector<ArchiveEntry>& entries) { return MakeArchive(ArchiveFormat::Zip, entries); }
  std::string Sign(const std::string& data) {
    unsigned char sig[crypto_sign_BYTES];
    // Signs the raw bytes of the package. The updater expects the 64-byte signature as 128 hex
    // digits in a file of its own, here with a line end after them.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_);
    char hex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
    return std::string(hex) + "\n";
  }
  // Publishes version with a signed package on a channel.
  void Publish(const std::string& channel, const std::string& versionText, const std::string& version,
               const std::string& package) {
    // versionText and version are separate so that a test can serve line ends or an invalid text
    // while the package name stays well formed.
    fs::create_directories(nginx_.Www() / channel);
    nginx_.Serve(channel + "/version.txt", versionText);
    // The updater builds the same name from the version text, so a package published under another
    // version would not be found.
    const std::string name = channel + "/" + CoreUpdater::BaseName() + "-" + version + ".zip";
    nginx_.Serve(name, package);
    nginx_.Serve(name + ".sig", Sign(package));
  }
  Error Update(const std::string& channel, bool force, CoreUpdaterSettings s) {
    // A new updater for each call, so tests that update twice cannot depend on state kept in the
    // object.
    CoreUpdater u(std::move(s));
    return RunSync(u.Update(exe_.string(), channel, force));
  }
  Error Update(const std::string& channel, bool force = false) { return Update(channel, force, settings_); }

  TempDir web_{"krav-upd-core-web"};
  TempDir work_{"krav-upd-core-work"};
  testsupport::Nginx nginx_;
  testsupport::MadeCert root_;
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  CoreUpdaterSettings settings_;
  fs::path exe_;
};

TEST_F(CoreUpdate, ReplacesTheExecutableAndKeepsABackup) {
  Publish("release", "9.9.9\r\n", "9.9.9", Package({{CoreUpdater::BaseName(), Exe("release"), {}, 0755}}));
  Publish("alpha", "9.9.10\n", "9.9.10", Package({{CoreUpdater::BaseName(), Exe("alpha"), {}, 0755}}));
  // A folder left by a run that died: this attempt fails and removes it.
  fs::create_directories(work_ / "yuld-update" / "stale");
  // The channel is left empty, which selects "release". The attempt fails at making its folder but
  // clears the stale one, so the next attempt can succeed; otherwise a run that died would block
  // updates for good.
  auto err = Update("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("downloading: mkdir error: ", 0), 0u) << err.Message();
  EXPECT_FALSE(fs::exists(work_ / "yuld-update"));
  EXPECT_EQ(Run(exe_), "old\n");

  testsupport::LogCapture logs;
  err = Update("");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Run(exe_), "release\n");
  EXPECT_EQ(Run(work_ / "yuld-backup" / "KravCore"), "old\n");
  EXPECT_FALSE(fs::exists(work_ / "yuld-update"));
  // The version was served with "\r\n" after it, so the clean text here shows that line ends are
  // trimmed.
  EXPECT_EQ(logs.Count("current version 1.10.0, latest version 9.9.9", log::LogLevel::INFO), 1);
  EXPECT_EQ(logs.Count("updater: finished", log::LogLevel::INFO), 1);
  struct stat st {};
  ::stat(exe_.c_str(), &st);
  // The mask drops the file type bits. Without the execute bits the new file would be in place but
  // could not be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Channel names are taken without regard to case.
  ASSERT_FALSE(Update("ALPHA"));
  EXPECT_EQ(Run(exe_), "alpha\n");
  // The backup holds the version that was just replaced, not the first one, so each update
  // overwrites the backup before it.
  EXPECT_EQ(Run(work_ / "yuld-backup" / "KravCore"), "release\n");
}

TEST_F(CoreUpdate, EdgeCases) {
  const std::string base = CoreUpdater::BaseName();
  const std::string good = Package({{base, Exe("new"), {}, 0755}});
  // Only the last part of an entry's name counts: "sub/" is dropped and the file is installed as
  // if it lay at the top.
  const std::string nested = Package({{"sub/" + base, Exe("nested"), {}, 0755}});
  const std::string folderFirst = Package({{"dir/", "", ArchiveEntry::Kind::Dir}, {base, Exe("new")}});
  const std::string misnamed = Package({{"other-name", Exe("other")}});
  // Zero bytes fill the archive up to exactly 33,554,432 bytes, which is already refused. One byte
  // less is accepted and still unpacks, so the case below shows that size alone made the
  // difference.
  std::string exact = good + std::string((32u << 20) - good.size(), '\0');
  std::string under = good + std::string((32u << 20) - 1 - good.size(), '\0');

  struct Case {
    // The executable is expected to print "new" after an install unless says names another word; a
    // case with a message must leave "old" in place.
    const char* what;
    std::string versionText, version, package;
    bool force = false;
    std::string message;  // empty: installed
    const char* says = "new";
  } cases[] = {
      {"latest without force", "1.10.0\n", "1.10.0", good, false, "update error: already using latest version 1.10.0"},
      {"latest with force", "1.10.0\n", "1.10.0", good, true, ""},
      {"32 MiB", "9.9.9", "9.9.9", exact, false, "downloading: attempted to read more than 33554432 bytes"},
      {"one byte under 32 MiB", "9.9.9", "9.9.9", under, false, ""},
      {"folder entry", "9.9.9", "9.9.9", folderFirst, false,
       "unpacking: .zip unpack failed: the target file is a directory"},
      {"sub/ name", "9.9.9", "9.9.9", nested, false, "", "nested"},
      {"bad version", "../x\n", "x", good, false, "get latest version: invalid version text \"../x\""},
      {"misnamed entry", "9.9.9", "9.9.9", misnamed, false, "replacing: os.Open("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier case may have installed its own package, so each starts from "old" and without a
    // backup.
    Install("old");
    fs::remove_all(work_ / "yuld-backup");
    Publish("release", c.versionText, c.version, c.package);
    testsupport::LogCapture logs;
    auto err = Update("release", c.force);
    if (c.message.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(Run(exe_), std::string(c.says) + "\n");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
      EXPECT_EQ(Run(exe_), "old\n");
    }
    // The working folder must be gone after success and failure alike, since one left behind makes
    // the next update fail.
    EXPECT_FALSE(fs::exists(work_ / "yuld-update"));
    // Already having the latest version is returned as an error but is not logged as a failed
    // update.
    if (c.message.rfind("update error:", 0) == 0) {
      EXPECT_EQ(logs.Count("updater: failed", log::LogLevel::ERROR), 0);
    }
  }
}

// Breaks one link of the chain at a time, first the key, then the signature, then the server's
// certificate, then the files, and checks that the old executable still runs.
TEST_F(CoreUpdate, NothingIsInstalledUnchecked) {
  const std::string good = Package({{CoreUpdater::BaseName(), Exe("new"), {}, 0755}});
  Publish("release", "9.9.9\n", "9.9.9", good);
  const std::string sigName = "release/" + CoreUpdater::BaseName() + "-9.9.9.zip.sig";

  // No key, a key of another signer, a changed signature.
  auto noKey = settings_;
  // Without a key the update must fail, not go on with the check left out.
  noKey.PublicKey.clear();
  auto err = Update("release", false, noKey);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "verifying: no release public key is set, the package can't be checked");

  auto otherKey = settings_;
  // 64 hex digits are the right length for a 32-byte key, so this passes as a key and fails only
  // when the signature is checked.
  otherKey.PublicKey = std::string(64, 'a');
  err = Update("release", false, otherKey);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "verifying: bad signature of " + CoreUpdater::BaseName() + "-9.9.9.zip");

  // A real signature by the right key, but over other data: one extra byte is enough for it to be
  // refused.
  nginx_.Serve(sigName, Sign(good + "x"));
  err = Update("release");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "verifying: bad signature of " + CoreUpdater::BaseName() + "-9.9.9.zip");
  // Text that is not hex is reported as malformed, apart from a signature that can be read but
  // does not fit.
  nginx_.Serve(sigName, "not a signature");
  err = Update("release");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("verifying: malformed signature", 0), 0u) << err.Message();
  EXPECT_EQ(Run(exe_), "old\n");

  // A server the built-in bundle does not vouch for.
  Trust(testsupport::MakeCert("Another Root", "", true, nullptr).certPem);
  // The connection is refused at the first request, the one for the version, so no package is
  // fetched from such a server.
  err = Update("release");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("get latest version: ", 0), 0u) << err.Message();
  EXPECT_EQ(Run(exe_), "old\n");

  // A missing executable, a missing version file or package.
  Trust(root_.certPem);
  // The version file stays, so the update gets past the version and fails at the package.
  fs::remove(nginx_.Www() / "release" / (CoreUpdater::BaseName() + "-9.9.9.zip"));
  err = Update("release");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "downloading: http request failed: unexpected status 404 Not Found");
  // The path of the executable is checked before the download: the package is still missing here,
  // yet the message is about the path.
  err = RunSync(CoreUpdater(settings_).Update((work_ / "absent").string(), "", false));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("check currentExePath \"" + (work_ / "absent").string() + "\": ", 0), 0u);
  err = Update("alpha");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "get latest version: unexpected status 404 Not Found");
  EXPECT_FALSE(fs::exists(work_ / "yuld-update"));
  // Nothing was replaced in this test, so no backup may exist either.
  EXPECT_FALSE(fs::exists(work_ / "yuld-backup"));
}

}  // namespace
}  // namespace krav::component::updater
