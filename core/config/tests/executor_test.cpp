/*
 * Checks how a configuration is read from disk, applied to the running process and shown again,
 * along with shutdown, the detection of CPU and kernel versions, and the folder and download rules
 * of the web UI. updateGeneral writes settings that live in the process and GetGeneral collects
 * them again, so a test that applies values affects later ones unless they are put back. The
 * General fixture does this by saving and restoring; tests that install a TUN setting or a host
 * mapper clear it themselves. The JSON tests go through text and back, and compare the complete
 * set of keys.
 */
#include "config/executor.hpp"

#include "common/features/features.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "component/updater/updater.hpp"
#include "component/geodata/geodata.hpp"
#include "component/resolver/resolver.hpp"
#include "config/config.hpp"
#include "config/general.hpp"
#include "adapter/inbound/listen.hpp"
#include "dns/server.hpp"
#include "testing/peer.hpp"
#include "listener/listener.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/log.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace krav::executor {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

// Puts the general settings of the process back after a test.
class General : public ::testing::Test {
 protected:
  // The snapshot comes from the live process, so it holds whatever was in force before the test
  // and not the defaults.
  void SetUp() override { saved_ = GetGeneral(); }
  // Passing false keeps the restore from announcing settings in the log.
  void TearDown() override { updateGeneral(saved_, false); }

  config::General saved_;
};

// Writes names through updateGeneral and reads them back, so the expected columns show what is
// stored and not what was typed. The loader "memc" becomes "memconservative" and the matcher
// "hybrid" becomes "mph"; an unknown or empty matcher falls back to "succinct".
TEST_F(General, GeodataNamesAreStoredInTheirCanonicalForm) {
  struct Case {
    const char* loader;
    const char* wantLoader;
    const char* matcher;
    const char* wantMatcher;
  } cases[] = {
      {"memc", "memconservative", "hybrid", "mph"},
      {"memconservative", "memconservative", "mph", "mph"},
      {"standard", "standard", "succinct", "succinct"},
      {"standard", "standard", "anything", "succinct"},
      {"standard", "standard", "", "succinct"},
  };
  for (const auto& c : cases) {
    // Starts from the current settings, so the two names are the only fields that change.
    config::General g = GetGeneral();
    g.GeodataLoader = c.loader;
    g.GeositeMatcher = c.matcher;
    updateGeneral(g, false);
    auto now = GetGeneral();
    EXPECT_EQ(now.GeodataLoader, c.wantLoader) << c.loader;
    EXPECT_EQ(now.GeositeMatcher, c.wantMatcher) << c.matcher;
  }
}

// Covers the two conditions of the log line one at a time: a mark of 0 is silent even when
// announcing, and a mark of 255 is silent when announcing is off.
TEST_F(General, RoutingMarkIsAnnouncedInHexOnlyWhenSetAndAsked) {
  struct Case {
    int mark;
    bool announce;
    int lines;
  } cases[] = {{255, true, 1}, {0, true, 0}, {255, false, 0}};
  for (const auto& c : cases) {
    // Created anew for each case, so lines logged by an earlier case do not enter the count.
    LogCapture logs;
    config::General g = GetGeneral();
    g.RoutingMark = c.mark;
    updateGeneral(g, c.announce);
    EXPECT_EQ(logs.Count("Use routing mark: ", log::LogLevel::INFO), c.lines) << c.mark;
    if (c.lines) {
      // 255 is written as 0xff.
      EXPECT_TRUE(logs.Has("Use routing mark: 0xff"));
    }
    // The mark is stored whether or not it was logged.
    EXPECT_EQ(GetGeneral().RoutingMark, c.mark);
  }
}

// Applies a group of settings in one call and expects GetGeneral to return the same values, which
// shows that both directions use the same place for each of these fields.
TEST_F(General, LiveValuesRoundTrip) {
  config::General g = GetGeneral();
  g.Mode = TunnelMode::Global;
  g.FindProcessMode = FindProcessMode::Off;
  g.IPv6 = false;
  g.TCPConcurrent = true;
  g.UnifiedDelay = true;
  g.Interface = "eth9";
  g.KeepAliveIdle = 30;
  g.KeepAliveInterval = 7;
  g.DisableKeepAlive = true;
  g.GeodataMode = true;
  g.GeoXUrl = {"a", "b", "c", "d"};
  g.GlobalUA = "ua/1";
  g.ETagSupport = false;
  LogCapture logs;
  updateGeneral(g, true);
  // The second argument was true, so switching this setting on is also announced.
  EXPECT_TRUE(logs.Has("Use tcp concurrent"));

  auto now = GetGeneral();
  EXPECT_EQ(now.Mode, TunnelMode::Global);
  EXPECT_EQ(now.FindProcessMode, FindProcessMode::Off);
  EXPECT_FALSE(now.IPv6);
  // The resolver keeps the opposite sense: IPv6 = false has to arrive there as DisableIPv6 = true.
  EXPECT_TRUE(component::resolver::DisableIPv6());
  EXPECT_TRUE(now.TCPConcurrent);
  EXPECT_TRUE(now.UnifiedDelay);
  EXPECT_EQ(now.Interface, "eth9");
  EXPECT_EQ(now.KeepAliveIdle, 30);
  EXPECT_EQ(now.KeepAliveInterval, 7);
  EXPECT_TRUE(now.DisableKeepAlive);
  EXPECT_TRUE(now.GeodataMode);
  EXPECT_EQ(now.GeoXUrl, (config::GeoXUrl{"a", "b", "c", "d"}));
  EXPECT_EQ(now.GlobalUA, "ua/1");
  EXPECT_FALSE(now.ETagSupport);
}

TEST(GeneralJSON, HasTheHyphenatedKeys) {
  config::General g;
  g.MixedPort = 7890;
  g.RoutingMark = 3;
  g.GeoXUrl.GeoSite = "https://example.invalid/site.dat";
  // Parsing the text again makes the checks independent of key order and spacing.
  auto v = boost::json::parse(config::GeneralToJSON(g)).as_object();
  const char* keys[] = {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "tun", "tuic-server",
                        "ss-config", "vmess-config", "authentication", "skip-auth-prefixes", "lan-allowed-ips",
                        "lan-disallowed-ips", "allow-lan", "bind-address", "inbound-tfo", "inbound-mptcp", "mode",
                        "unified-delay", "log-level", "ipv6", "interface-name", "routing-mark", "geox-url",
                        "geo-auto-update", "geo-update-interval", "geodata-mode", "geodata-loader",
                        "geosite-matcher", "tcp-concurrent", "find-process-mode", "sniffing", "global-ua",
                        "etag-support", "keep-alive-idle", "keep-alive-interval", "disable-keep-alive"};
  // The list has no duplicates, so equal size together with the loop below means exactly these
  // keys. Adding a key to the JSON view requires adding it here too.
  EXPECT_EQ(v.size(), std::size(keys));
  for (const char* k : keys) EXPECT_TRUE(v.contains(k)) << k;
  EXPECT_EQ(v.at("mixed-port").as_int64(), 7890);
  // Mode and log level were not set above, so these are the defaults of a fresh General.
  EXPECT_EQ(v.at("mode").as_string(), "rule");
  EXPECT_EQ(v.at("log-level").as_string(), "info");
  EXPECT_EQ(v.at("geox-url").at("geo-site").as_string(), "https://example.invalid/site.dat");
  // The address for this key was left empty, and the key is written all the same.
  EXPECT_TRUE(v.at("geox-url").as_object().contains("geo-ip"));
}

// The view shows the TUN settings the listener manager was last given, with
// every key of the tun section and the adapter's IPv4 address.
TEST(GeneralJSON, TunAndTuicServerCarryTheirKeys) {
  // Enable is left alone, and the JSON below shows it as false. The settings must still be kept
  // and shown.
  listener::config::Tun tun;
  tun.Device = "utun7";
  tun.Stack = TUNStack::Mixed;
  tun.DNSHijack = {"any:53"};
  tun.MTU = 9000;
  tun.Inet4Address = {*IpPrefix::Parse("198.18.0.1/30")};
  tun.RouteAddress = {*IpPrefix::Parse("10.0.0.0/8")};
  tun.LoopbackAddress = {*IpAddr::Parse("10.7.0.1")};
  tun.ExcludeSrcPort = {22};
  listener::ReCreateTun(tun, nullptr);
  // Taken before the next line replaces the stored settings with an empty Tun. The reset keeps
  // them from leaking into later tests, and g retains its own copy for the checks.
  const config::General g = GetGeneral();
  listener::ReCreateTun(listener::config::Tun{}, nullptr);
  EXPECT_TRUE(g.Tun.Equal(tun));

  auto v = boost::json::parse(config::GeneralToJSON(g)).as_object();
  const auto& t = v.at("tun").as_object();
  const char* tunKeys[] = {"enable", "device", "stack", "dns-hijack", "auto-route", "auto-detect-interface", "mtu",
                           "gso", "gso-max-size", "inet4-address", "inet6-address", "iproute2-table-index",
                           "iproute2-rule-index", "auto-redirect", "auto-redirect-input-mark",
                           "auto-redirect-output-mark", "auto-redirect-iproute2-fallback-rule-index",
                           "loopback-address", "strict-route", "route-address", "route-address-set",
                           "route-exclude-address", "route-exclude-address-set", "include-interface",
                           "exclude-interface", "include-uid", "include-uid-range", "exclude-uid",
                           "exclude-uid-range", "exclude-src-port", "exclude-src-port-range", "exclude-dst-port",
                           "exclude-dst-port-range", "include-android-user", "include-package", "exclude-package",
                           "include-mac-address", "exclude-mac-address", "endpoint-independent-nat", "udp-timeout",
                           "disable-icmp-forwarding", "file-descriptor", "inet4-route-address",
                           "inet6-route-address", "inet4-route-exclude-address", "inet6-route-exclude-address",
                           "recvmsgx", "sendmsgx"};
  // Works like the key check for the general section: the size rules out extra keys and the loop
  // rules out missing ones.
  EXPECT_EQ(t.size(), std::size(tunKeys));
  for (const char* k : tunKeys) EXPECT_TRUE(t.contains(k)) << k;
  EXPECT_EQ(t.at("enable"), boost::json::value(false));
  EXPECT_EQ(t.at("device"), boost::json::value("utun7"));
  EXPECT_EQ(t.at("stack"), boost::json::value("Mixed"));
  EXPECT_EQ(t.at("dns-hijack"), (boost::json::array{"any:53"}));
  // to_number converts from whichever numeric kind the JSON parser chose, so the check does not
  // depend on signedness.
  EXPECT_EQ(t.at("mtu").to_number<int64_t>(), 9000);
  EXPECT_EQ(t.at("inet4-address"), (boost::json::array{"198.18.0.1/30"}));
  EXPECT_EQ(t.at("route-address"), (boost::json::array{"10.0.0.0/8"}));
  EXPECT_EQ(t.at("loopback-address"), (boost::json::array{"10.7.0.1"}));
  EXPECT_EQ(t.at("exclude-src-port").at(0).to_number<int64_t>(), 22);

  // Built by hand and passed straight to the JSON writer, so no server is started for this
  // address.
  config::General withTuic;
  withTuic.TuicServer.Enable = true;
  withTuic.TuicServer.Listen = "127.0.0.1:10443";
  withTuic.TuicServer.Users = {{"u", "p"}};
  withTuic.TuicServer.ALPN = {"h3"};
  auto w = boost::json::parse(config::GeneralToJSON(withTuic)).as_object();
  const auto& s = w.at("tuic-server").as_object();
  const char* tuicKeys[] = {"enable", "listen", "token", "users", "certificate", "private-key", "client-auth-type",
                            "client-auth-cert", "ech-key", "congestion-controller", "max-idle-time",
                            "authentication-timeout", "alpn", "max-udp-relay-packet-size",
                            "max-datagram-frame-size", "cwnd", "bbr-profile", "mux-option"};
  EXPECT_EQ(s.size(), std::size(tuicKeys));
  for (const char* k : tuicKeys) EXPECT_TRUE(s.contains(k)) << k;
  EXPECT_EQ(s.at("enable"), boost::json::value(true));
  EXPECT_EQ(s.at("listen"), boost::json::value("127.0.0.1:10443"));
  // Users are written as one object that maps name to password, not as a list of pairs.
  EXPECT_EQ(s.at("users"), (boost::json::object{{"u", "p"}}));
  EXPECT_EQ(s.at("alpn"), (boost::json::array{"h3"}));
}

// An IPv6 literal contains colons itself, so without brackets the port could not be told apart
// from the address. Host names and IPv4 addresses are joined to the port as they are.
TEST(NTPAddress, BracketsIPv6Literals) {
  EXPECT_EQ(NTPAddress("2001:db8::1", 123), "[2001:db8::1]:123");
  EXPECT_EQ(NTPAddress("time.example.org", 123), "time.example.org:123");
  EXPECT_EQ(NTPAddress("192.0.2.1", 123), "192.0.2.1:123");
}

// Follows one path through readConfig and ParseWithPath for a missing file, an empty file, a
// usable file and a folder.
TEST(ReadConfig, MissingEmptyAndPresentFiles) {
  TempDir dir("krav-exec");
  auto missing = readConfig((dir / "none.yaml").string());
  ASSERT_FALSE(missing.ok());
  // The kind lets a caller recognise a missing file without comparing text; the message still
  // carries the wording of the system.
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);

  const auto empty = (dir / "empty.yaml").string();
  WriteFile(empty, "");
  auto e = readConfig(empty);
  ASSERT_FALSE(e.ok());
  // An empty file is an error of its own that names the path, so it is not taken for a
  // configuration made of defaults.
  EXPECT_EQ(e.error().Message(), "configuration file " + empty + " is empty");

  const auto good = (dir / "config.yaml").string();
  WriteFile(good, "mixed-port: 7891\n");
  auto g = readConfig(good);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, "mixed-port: 7891\n");
  // ParseWithPath takes the path and not the content; it reads the file itself before parsing.
  auto parsed = ParseWithPath(good);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed->General.MixedPort, 7891);

  auto folder = readConfig(dir.path().string());
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().Message().find("is a directory"), std::string::npos);

  // The reading error comes through ParseWithPath unchanged.
  auto none = ParseWithPath(empty);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "configuration file " + empty + " is empty");
}

TEST(Shutdown, WithoutTunAndDNSOnlyLogsTheWarning) {
  // An installed mapper would be asked to save its state, so it is cleared to leave the plain
  // path.
  component::resolver::SetDefaultHostMapper(nullptr);
  LogCapture logs;
  Shutdown();
  auto events = logs.Events();
  // Exactly one event is allowed, so any extra line logged by a shutdown with nothing to stop
  // fails the test.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].LogLevel, log::LogLevel::WARNING);
  EXPECT_EQ(events[0].Payload, "Pardex shutting down");
}

TEST(Shutdown, SavesTheFakePoolsOfAnInstalledHostMapper) {
  // Counts the calls and does nothing else, so no pool or cache file is needed.
  struct Mapper final : component::resolver::Enhancer {
    int stored = 0;
    void StoreFakePoolState() override { ++stored; }
  };
  auto mapper = std::make_shared<Mapper>();
  component::resolver::SetDefaultHostMapper(mapper);
  Shutdown();
  // The mapper is global to the process. It is removed before the check so that later tests do not
  // call it; the local shared pointer keeps the counter readable.
  component::resolver::SetDefaultHostMapper(nullptr);
  EXPECT_EQ(mapper->stored, 1);
}

TEST(Shutdown, StopsTheLocalDnsServer) {
  // Answers with the question itself. The server needs some service to start, but no query is sent
  // here.
  struct Empty final : dns::Service {
    awaitable<Result<dns::Msg>> ServeMsg(ContextPtr, const dns::Msg& q) override { co_return q; }
  };
  // The server gets its UDP and TCP sockets through these two functions, so they are installed
  // before it is created.
  dns::SetServerSockets({[](const std::string& a) { return adapter::inbound::ListenPacket("udp", a); },
                         [](const std::string& a) { return adapter::inbound::Listen("tcp", a); }});
  dns::ReCreateServer("127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()), std::make_shared<Empty>());
  // Confirms that the server was really up. Without this, the two checks after Shutdown would also
  // pass for a server that never started.
  ASSERT_TRUE(dns::ServerListenAddrs().udp);
  Shutdown();
  EXPECT_FALSE(dns::ServerListenAddrs().udp);
  EXPECT_FALSE(dns::ServerListenAddrs().tcp);
}

// Compares the detected values with what the machine reports, so it holds no fixed versions.
TEST(Features, ValuesOfThisMachine) {
  const auto& v = features::Get();
#if defined(__x86_64__)
  const std::vector<std::string> levels{"v1", "v2", "v3", "v4"};
  EXPECT_NE(std::find(levels.begin(), levels.end(), v.X86_64Level), levels.end()) << v.X86_64Level;
#endif
  EXPECT_EQ(v.ARMLevel, "");
  EXPECT_EQ(v.MIPSLevel, "");
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  uint32_t major = 0, minor = 0, patch = 0;
  // Uses the same parser on the release text from uname, so this checks that the detection reads
  // that source; KernelReleaseParts checks the parser itself.
  features::ParseKernelRelease(u.release, major, minor, patch);
  EXPECT_EQ(v.OSMajorVersion, major);
  EXPECT_EQ(v.OSMinorVersion, minor);
  EXPECT_EQ(v.OSBuildNumber, patch);
  // Guards against both sides agreeing on 0 because nothing could be parsed.
  EXPECT_GT(v.OSMajorVersion, 0u);
}

// Missing parts become 0, so "4.19" gives 4, 19, 0, and anything behind the third number is
// ignored. Text that does not start with a digit yields three zeros. A number too large for 32
// bits is held at 4294967295, and the parts after it are still read: "99999999999.1.2" ends in 1
// and 2.
TEST(Features, KernelReleaseParts) {
  struct Case {
    const char* text;
    uint32_t major, minor, patch;
  } cases[] = {{"6.1.0-18-amd64", 6, 1, 0}, {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
               {"4.19", 4, 19, 0},          {"", 0, 0, 0},
               {"x1.2", 0, 0, 0},           {"99999999999.1.2", 4294967295u, 1, 2}};
  for (const auto& c : cases) {
    // Starting at 7 shows that the outputs are written even when the result is 0.
    uint32_t a = 7, b = 7, p = 7;
    features::ParseKernelRelease(c.text, a, b, p);
    EXPECT_EQ(a, c.major) << c.text;
    EXPECT_EQ(b, c.minor) << c.text;
    EXPECT_EQ(p, c.patch) << c.text;
  }
}

// Builds the flag sets step by step, each level being a copy of the one below with more bits
// added, because a level requires everything the lower levels require. No CPU instruction is run,
// so the result is the same on any machine.
TEST(Features, X86LevelsFromFeatureBits) {
  features::CpuFlags v2;
  v2.leaf1Ecx = (1u << 0) | (1u << 9) | (1u << 13) | (1u << 19) | (1u << 20) | (1u << 23);
  v2.ext1Ecx = 1u << 0;
  features::CpuFlags v3 = v2;
  v3.leaf1Ecx |= (1u << 12) | (1u << 22) | (1u << 26) | (1u << 27) | (1u << 28) | (1u << 29);
  v3.leaf7Ebx = (1u << 3) | (1u << 5) | (1u << 8);
  v3.ext1Ecx |= 1u << 5;
  // XCR0 tells which register state the operating system has enabled. The CPU bits alone are not
  // enough for the upper levels.
  v3.xcr0 = 0x6;
  features::CpuFlags v4 = v3;
  v4.leaf7Ebx |= (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
  // 0xe6 is 0x6 with bits 5, 6 and 7 added.
  v4.xcr0 = 0xe6;
  features::CpuFlags v3NoOsAvx = v3;
  // 0x2 lacks bit 2 of 0x6, so despite full v3 CPU bits the level drops to v2.
  v3NoOsAvx.xcr0 = 0x2;
  features::CpuFlags v4NoOsZmm = v4;
  // Without the three upper bits the v4 set counts as v3, one step down and not all the way to v1.
  v4NoOsZmm.xcr0 = 0x6;

  // With no flags set the result is v1, the lowest level, not an error.
  EXPECT_EQ(features::X86_64LevelOf({}), "v1");
  EXPECT_EQ(features::X86_64LevelOf(v2), "v2");
  EXPECT_EQ(features::X86_64LevelOf(v3), "v3");
  EXPECT_EQ(features::X86_64LevelOf(v4), "v4");
  EXPECT_EQ(features::X86_64LevelOf(v3NoOsAvx), "v2");
  EXPECT_EQ(features::X86_64LevelOf(v4NoOsZmm), "v3");
}

}  // namespace
}  // namespace krav::executor

namespace krav::component::updater {
namespace {

TEST(UiUpdater, FolderAndAutomaticDownload) {
  testsupport::TempDir home("krav-exec");
  // Relative UI paths are resolved below the home folder, so it is set before the first updater is
  // made.
  homePaths().SetHomeDir(home.path().string());
  struct Case {
    const char* path;
    const char* name;
    std::string dir;
    bool autoDownload;
  } cases[] = {
      {"", "", (home / "ui").string(), false},
      {"dash", "", (home / "dash").string(), true},
      {"", "zash", (home / "ui" / "zash").string(), true},
      {"/opt/ui", "x", "/opt/ui/x", true},
  };
  // The folder starts as "ui" below home, or as the given path, which is used as it stands when
  // absolute. A name is then appended: "/opt/ui" with "x" gives "/opt/ui/x". Automatic download is
  // on as soon as a path or a name is given.
  for (const auto& c : cases) {
    auto u = NewUiUpdater(c.path, "https://example.invalid/ui.zip", c.name);
    EXPECT_EQ(u->Dir(), c.dir) << c.path << "|" << c.name;
    EXPECT_EQ(u->AutoDownload(), c.autoDownload) << c.path << "|" << c.name;
  }

  testsupport::LogCapture logs;
  // With neither path nor name the automatic download is off, so the coroutine ends without
  // logging anything.
  RunSync(NewUiUpdater("", "", "")->AutoDownloadUI());
  EXPECT_TRUE(logs.Events().empty());

  std::filesystem::create_directories(home / "dash");
  // A folder that already has content counts as an installed UI, and the download is skipped.
  testsupport::WriteFile(home / "dash" / "index.html", "<html></html>");
  RunSync(NewUiUpdater("dash", "", "")->AutoDownloadUI());
  EXPECT_EQ(logs.Count("UI already exists, skip downloading", log::LogLevel::INFO), 1);

  // The folder "empty" does not exist, so a download is tried. The URL is empty as well, so it
  // fails without network access, and the failure is logged while the call itself returns
  // normally.
  RunSync(NewUiUpdater("empty", "", "")->AutoDownloadUI());
  EXPECT_EQ(logs.Count("External UI downloading ...", log::LogLevel::INFO), 1);
  EXPECT_EQ(logs.Count("Error downloading UI: ", log::LogLevel::ERROR), 1);
}

}  // namespace
}  // namespace krav::component::updater
