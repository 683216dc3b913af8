// The WebDAV client against real servers on loopback: nginx with its dav
// modules, apache2 with mod_dav and mod_auth_digest, and a Node server
// whose Digest side is the @mreal/digest-auth package (MD5-sess, auth-int).
#include "profiles/webdav.hpp"

#include "profiles/tests/backup_testing.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <thread>

namespace tarvix::profiles {
namespace {

using namespace backuptesting;
namespace ts = krav::testsupport;

// The content can hold any byte value, NUL and newline included, so a text conversion anywhere on
// the way up or down would show in the comparison. n must fit an int for RAND_bytes.
std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Servers run as www-data when the tests run as root: their folders must
// be reachable for it.
void openForServer(const fs::path& dir, const fs::path& writable) {
  // Handing a folder to another user needs root. Without root the servers run as the tester, who
  // already owns the folders, so there is nothing to change.
  if (::geteuid() != 0) return;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  for (const auto& p : {writable}) {
    // 33 is the uid and gid of www-data on Debian. Only the writable folder changes hands; its
    // parent stays with the owner and is merely readable and passable.
    [[maybe_unused]] int rc = ::chown(p.c_str(), 33, 33);
  }
}

// nginx with its dav modules; url() without a tail has no closing slash.
class NginxDav {
 public:
  // The body limit is raised because nginx takes 1 MiB by default and the test uploads 3 MiB.
  // Folders on the way to a PUT are not created by this configuration, which leaves that work to
  // the client and so exercises its 409 path. Everything below /moved/ is redirected to the
  // server's root, whatever the rest of the path.
  bool start() {
    return server.Start(dir.path(), R"(server {{
    listen 127.0.0.1:{port};
    root {root};
    client_max_body_size 64m;
    location / {{
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
    }}
    location /moved/ {{ return 302 http://127.0.0.1:{port}/; }}
  }})",
                        "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n");
  }
  std::string url(std::string_view tail = "") const {
    return fmt::format("http://127.0.0.1:{}{}", server.Port(), tail);
  }
  // Declared before the server, so it is destroyed after it: the server object goes while its
  // folder still exists.
  ts::TempDir dir{"tarvix-nginx-dav"};
  ts::Nginx server;
};

// Names without prefix or suffix; start() builds both halves of the directive from them. For
// example dav_fs becomes "LoadModule dav_fs_module /usr/lib/apache2/modules/mod_dav_fs.so". Apache
// needs exactly one mpm module in this list.
constexpr const char* kApacheModules[] = {"mpm_prefork", "authn_core", "authn_file", "auth_basic", "auth_digest",
                                          "authz_core", "authz_user", "dav", "dav_fs"};

// Gives the part after {SHA} in an Apache password file. The 20 digest bytes encode to 28
// characters, and EVP_EncodeBlock adds a NUL, so 64 bytes of output are ample.
std::string sha1Base64(std::string_view s) {
  unsigned char md[20];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr);
  unsigned char out[64];
  int len = EVP_EncodeBlock(out, md, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
}

class ApacheDav {
 public:
  // Order matters: the folders and password files must exist before Apache reads the configuration
  // that names them. The lock folder is writable for the server too, since mod_dav_fs keeps its
  // lock database there.
  bool start() {
    port = ts::FreeLoopbackPort();
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "lock");
    openForServer(dir.path(), dir / "www");
    openForServer(dir.path(), dir / "lock");
    const std::string d = dir.path().string();
    // The realm is part of the digest file's hash.
    ts::WriteFile(dir / "digest", "alice:dav:" + md5Hex("alice:dav:wonder land") + "\n");
    ts::WriteFile(dir / "basic", "bob:{SHA}" + sha1Base64("builder") + "\n");
    std::string modules;
    for (const char* m : kApacheModules)
      modules += fmt::format("LoadModule {0}_module /usr/lib/apache2/modules/mod_{0}.so\n", m);
    // The tests lean on several of these lines. The access log ends each line with the status,
    // which is what they search for. A nonce lifetime of one second lets a short sleep make a
    // nonce stale. The /basic/ section comes after the one for /, so its settings win for paths
    // below /basic/, while Dav On still applies there.
    ts::WriteFile(dir / "httpd.conf", fmt::format(R"({2}
ServerRoot {0}
ServerName 127.0.0.1
Listen 127.0.0.1:{1}
PidFile {0}/httpd.pid
ErrorLog {0}/error.log
LogLevel warn
LogFormat "%m %U %>s" dav
CustomLog {0}/access.log dav
User www-data
Group www-data
DocumentRoot {0}/www
DavLockDB {0}/lock/DavLock
<Directory {0}/www>
  Require all granted
</Directory>
<Location />
  Dav On
  AuthType Digest
  AuthName "dav"
  AuthDigestProvider file
  AuthUserFile {0}/digest
  AuthDigestNonceLifetime 1
  Require valid-user
</Location>
<Location /basic/>
  AuthType Basic
  AuthName "basic"
  AuthBasicProvider file
  AuthUserFile {0}/basic
  Require valid-user
</Location>
)",
                                                  d, port, modules));
    // This folder is the base address of the Basic client. It has to exist, because MKCOL of
    // /basic/Tessarvind/ fails when its parent is missing.
    fs::create_directories(dir / "www" / "basic");
    openForServer(dir.path(), dir / "www" / "basic");
    // -X keeps Apache a single process in the foreground, so the process started here is the
    // server itself and not a parent that exits.
    if (!proc.Start({"/usr/sbin/apache2", "-X", "-f", d + "/httpd.conf"}, d + "/stdout.log")) return false;
    return proc.WaitForPort(port);
  }
  std::string url(std::string_view tail = "") const { return fmt::format("http://127.0.0.1:{}{}", port, tail); }
  ts::TempDir dir{"tarvix-apache-dav"};
  uint16_t port = 0;
  ts::PeerProcess proc;
};

class OracleDav {
 public:
  // The arguments set what the server demands and which login it accepts; the login must match the
  // one the tests give their clients. redirectBase matters only to tests that request paths below
  // /away/, so the others leave the default.
  bool start(const std::string& qop, const std::string& algorithm, const std::string& redirectBase = "http://127.0.0.1:1") {
    const auto log = dir / "port.txt";
    const std::string modules = std::string(TARVIX_SOURCE_DIR) + "/third_party/node-oracles/node_modules";
    if (!proc.Start({"/usr/bin/env", "NODE_PATH=" + modules, "node",
                     std::string(TARVIX_SOURCE_DIR) + "/scripts/oracles/digest_dav_server.js", qop, algorithm, "carol",
                     "s3cret pass", redirectBase},
                    log.string()))
      return false;
    // Polls for up to 200 times 50 ms, ten seconds, until the server has written its port. The
    // closing newline shows that the number is complete: a half-written "41" of "41873" would
    // otherwise be taken as the port.
    for (int i = 0; i < 200 && port == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      auto text = ts::ReadFile(log);
      if (!text.empty() && text.back() == '\n') port = static_cast<uint16_t>(std::stoi(text));
    }
    return port != 0;
  }
  std::string url(std::string_view tail = "") const { return fmt::format("http://127.0.0.1:{}{}", port, tail); }
  ts::TempDir dir{"tarvix-oracle-dav"};
  uint16_t port = 0;
  ts::PeerProcess proc;
};

class WebDav : public ::testing::Test {
 protected:
  // On a timeout the failure is recorded and a default T is returned, so the calling test goes on.
  // T must therefore be default-constructible; for ping() the default is false.
  template <class T>
  T run(QCoro::Task<T> t) {
    auto out = h.run(std::move(t), 60s);
    EXPECT_TRUE(out.has_value()) << "no answer in time";
    return out ? std::move(*out) : T{};
  }
  // Kept apart from run() because a default krav::Status means success: after a timeout run()
  // would hand back a passing result. Here the timeout becomes an error.
  krav::Status status(QCoro::Task<krav::Status> t) {
    auto out = h.run(std::move(t), 60s);
    if (!out) return krav::Error::New("no answer in time");
    return *out;
  }
  // Up, down, compared.
  void roundTrip(DavClient& c, const std::string& remote, const std::string& bytes) {
    // up.bin stays in the folder after the call, and the Apache test compares a later download
    // with it. A failed ASSERT leaves only this helper, so the calling test continues.
    writeFileMaking(dir / "up.bin", bytes);
    auto up = status(c.uploadFile((dir / "up.bin").string(), remote));
    ASSERT_TRUE(up) << up.error().Message();
    auto down = status(c.downloadFile(remote, (dir / "down.bin").string()));
    ASSERT_TRUE(down) << down.error().Message();
    EXPECT_EQ(fileText(dir / "down.bin"), bytes);
  }

  Harness h{false};
  ts::TempDir dir{"tarvix-webdav"};
};

TEST_F(WebDav, NginxFoldersUploadsDownloadsAndRedirects) {
  NginxDav nginx;
  ASSERT_TRUE(nginx.start());
  // The base address with and without its closing slash must lead to the same requests, as the
  // client adds the slash where it is missing.
  for (const std::string base : {nginx.url(), nginx.url("/")}) {
    DavClient c(f::DAVProps{.uri = base, .user = "", .password = "", .fileName = "b.zip"});
    EXPECT_TRUE(run(c.ping()));
  }
  DavClient c(f::DAVProps{.uri = nginx.url(), .fileName = "b.zip"});
  EXPECT_EQ(c.webDavBackupPath(), "/Tessarvind/b.zip");
  // Made, then there already (405): both fine.
  ASSERT_TRUE(status(c.createFolder("Tessarvind")));
  ASSERT_TRUE(status(c.createFolder("/Tessarvind/")));
  EXPECT_TRUE(fs::is_directory(nginx.dir / "www" / "Tessarvind"));
  // 3 << 20 is 3145728 bytes, more than one read buffer of the hashing and upload code and above
  // nginx's default body limit.
  roundTrip(c, "/Tessarvind/b.zip", randomBytes(3 << 20));
  // Missing parents (409): made level by level.
  roundTrip(c, "/deep/er/file.bin", "payload");
  EXPECT_TRUE(fs::is_regular_file(nginx.dir / "www" / "deep" / "er" / "file.bin"));
  // The same request goes to the 302's location.
  auto moved = run(c.request("OPTIONS", "/moved/"));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->status, 200);
  // A missing file answers 404 to GET: the download fails.
  auto missing = status(c.downloadFile("/Tessarvind/none.zip", (dir / "none").string()));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("status code 404"), std::string::npos) << missing.error().Message();
  // An empty remote name: the PUT goes to the folder itself and fails.
  DavClient empty(f::DAVProps{.uri = nginx.url(), .fileName = ""});
  writeFileMaking(dir / "e.bin", "e");
  // With no file name the path ends in the folder's slash. uploadFile drops that slash when it
  // looks for the parent, finds "/", and so makes no folder before the PUT.
  EXPECT_EQ(empty.webDavBackupPath(), "/Tessarvind/");
  EXPECT_FALSE(status(empty.uploadFile((dir / "e.bin").string(), empty.webDavBackupPath())));
}

TEST_F(WebDav, PingIsFalseWithoutAServer) {
  DavClient c(f::DAVProps{.uri = fmt::format("http://127.0.0.1:{}/", ts::FreeLoopbackPort())});
  // Nothing listens on the port just picked, so there is no HTTP status at all. request() turns
  // that into an error and ping() into false.
  EXPECT_FALSE(run(c.ping()));
}

TEST_F(WebDav, ApacheDigestWithStaleNoncesAndBasic) {
  ApacheDav apache;
  ASSERT_TRUE(apache.start()) << fileText(apache.dir / "error.log") << fileText(apache.dir / "stdout.log");
  DavClient c(f::DAVProps{.uri = apache.url(), .user = "alice", .password = "wonder land", .fileName = "b.zip"});
  ASSERT_TRUE(run(c.ping())) << fileText(apache.dir / "error.log");
  ASSERT_TRUE(status(c.createFolder("/Tessarvind")));
  roundTrip(c, "/Tessarvind/b.zip", randomBytes(1 << 20));
  // The nonce lives one second: the next requests meet "stale=true".
  auto refusals = [&] {
    // Counts the log lines that end in 401. The newline belongs to the search text so that a 401
    // inside a path is not counted.
    auto log = fileText(apache.dir / "access.log");
    std::size_t n = 0;
    for (auto at = log.find(" 401\n"); at != std::string::npos; at = log.find(" 401\n", at + 1)) ++n;
    return n;
  };
  // The baseline is needed because the first ping has already drawn one 401, the challenge that
  // picked Digest.
  const auto before = refusals();
  std::this_thread::sleep_for(2500ms);
  auto again = status(c.downloadFile("/Tessarvind/b.zip", (dir / "again.bin").string()));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(fileText(dir / "again.bin"), fileText(dir / "up.bin"));
  // The old nonce was refused as stale and the client answered anew.
  EXPECT_TRUE(h.pumpUntil([&] { return refusals() > before; }, 5s)) << fileText(apache.dir / "access.log");
  EXPECT_NE(fileText(apache.dir / "access.log").find("GET /Tessarvind/b.zip 200"), std::string::npos);

  // A new client, since the scheme and the challenge are kept per client. Its first 401 selects
  // Digest; the next one is not stale, so it reaches the caller instead of starting another round.
  DavClient wrong(f::DAVProps{.uri = apache.url(), .user = "alice", .password = "nope"});
  EXPECT_FALSE(run(wrong.ping()));
  auto refused = status(wrong.createFolder("/x"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("status code 401"), std::string::npos) << refused.error().Message();

  // The client turns "/basic" into "/basic/", without which the address would miss the Location
  // section and be asked for Digest.
  DavClient basic(f::DAVProps{.uri = apache.url("/basic"), .user = "bob", .password = "builder"});
  ASSERT_TRUE(run(basic.ping())) << fileText(apache.dir / "error.log");
  roundTrip(basic, "/Tessarvind/c.zip", "basic bytes");
  EXPECT_TRUE(fs::is_regular_file(apache.dir / "www" / "basic" / "Tessarvind" / "c.zip"));
}

// MD5-sess mixes the nonces into the password hash, and auth-int adds the MD5 of the body, so the
// PUT is the request that proves the body hash. Each pair gets its own server and client, as a
// client keeps the challenge it was given.
TEST_F(WebDav, DigestVariantsAgainstTheOracle) {
  for (const auto& [qop, algorithm] : std::vector<std::pair<std::string, std::string>>{
           {"auth", "MD5"}, {"auth", "MD5-sess"}, {"auth-int", "MD5"}, {"auth-int", "MD5-sess"}}) {
    SCOPED_TRACE(qop + " " + algorithm);
    OracleDav oracle;
    ASSERT_TRUE(oracle.start(qop, algorithm));
    DavClient c(f::DAVProps{.uri = oracle.url(), .user = "carol", .password = "s3cret pass"});
    ASSERT_TRUE(run(c.ping()));
    ASSERT_TRUE(status(c.createFolder("/Tessarvind")));
    roundTrip(c, "/Tessarvind/backup.zip", "text body for auth-int " + qop);
  }
}

TEST_F(WebDav, ASlowBodyTimesOutAndCredentialsStayAtHome) {
  // Two servers on different ports are two origins. This one starts first because the home server
  // needs its address as the redirect target.
  OracleDav other;
  ASSERT_TRUE(other.start("auth", "MD5"));
  OracleDav home;
  ASSERT_TRUE(home.start("auth", "MD5", other.url()));

  // The receive limit starts with the reply's headers, so the exact message checked below shows
  // that the body was late and not the connection.
  DavClient slow(f::DAVProps{.uri = home.url(), .user = "carol", .password = "s3cret pass"},
                 DavTimeouts{.receive = 1000ms});
  auto timedOut = status(slow.downloadFile("/open/slow", (dir / "slow.bin").string()));
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(), "Receiving data timeout[1000ms]");

  DavClient c(f::DAVProps{.uri = home.url(), .user = "carol", .password = "s3cret pass"});
  // The ping makes the client hold a Digest challenge. Without it the redirected request would
  // carry no Authorization in any case, and the check below would prove nothing.
  ASSERT_TRUE(run(c.ping()));
  auto moved = run(c.request("OPTIONS", "/away/open/x"));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->status, 200);
  // The other origin saw the request, without the credentials.
  DavClient look(f::DAVProps{.uri = other.url()});
  ASSERT_TRUE(status(look.downloadFile("/open/log", (dir / "log.json").string())));
  auto log = f::parseJson(fileText(dir / "log.json"));
  ASSERT_TRUE(log && log->is_array()) << fileText(dir / "log.json");
  // Without this flag a log that lacks the redirected request would pass, as the loop would then
  // check no entry.
  bool reached = false;
  for (const auto& entry : log->as_array()) {
    if (entry.at("url") != "/open/x") continue;
    reached = true;
    EXPECT_TRUE(entry.at("authorization").is_null()) << boost::json::serialize(entry);
  }
  EXPECT_TRUE(reached);
  // A protected path there would need credentials: refused, none sent.
  auto protectedThere = run(c.request("OPTIONS", "/away/secret"));
  ASSERT_FALSE(protectedThere);
  // The text comes from the client's own refusal of a foreign 401, which tells it apart from a
  // plain status code 401.
  EXPECT_NE(protectedThere.error().Message().find("another origin"), std::string::npos);
}

// Two homes play two installations that share only the server. The first one's profile and DNS
// override are put into the archive, and the second, which sets neither itself, must show both
// after the restore.
TEST_F(WebDav, BackupAndRestoreThroughNginx) {
  NginxDav nginx;
  ASSERT_TRUE(nginx.start());
  Home a(1);
  a.addProfile(11, "", "mixed-port: 1\n");
  a.h.container.notifier(state::overrideDnsProvider).setState(true);
  ASSERT_TRUE(a.settled());
  auto backupsA = a.backups();
  DavClient ca(f::DAVProps{.uri = nginx.url(), .fileName = "tarvix.zip"});
  auto sent = a.h.run(backupToDav(ca, backupsA, a.h.notices), 60s);
  ASSERT_TRUE(sent && *sent) << ::testing::PrintToString(a.h.notices.dialogs);
  // The whole list is compared, so an additional dialog fails the test as well as a missing one.
  EXPECT_EQ(a.h.notices.dialogs, (std::vector<std::string>{"Backup|Backup success"}));
  EXPECT_TRUE(fs::is_regular_file(nginx.dir / "www" / "Tessarvind" / "tarvix.zip"));

  Home b(1);
  ASSERT_TRUE(b.settled());
  auto backupsB = b.backups();
  DavClient cb(f::DAVProps{.uri = nginx.url(), .fileName = "tarvix.zip"});
  auto got = b.h.run(restoreFromDav(cb, backupsB, b.h.notices, [] { return std::optional<RestoreOption>(RestoreOption::all); }),
                     60s);
  ASSERT_TRUE(got && *got) << ::testing::PrintToString(b.h.notices.dialogs);
  EXPECT_EQ(b.h.notices.dialogs, (std::vector<std::string>{"Restore|Restore success"}));
  EXPECT_EQ(b.rows().profiles.size(), 1u);
  EXPECT_TRUE(b.h.container.read(state::overrideDnsProvider));
  EXPECT_EQ(fileText(b.home() / "profiles" / "11.yaml"), fileText(a.home() / "profiles" / "11.yaml"));
}

}  // namespace
}  // namespace tarvix::profiles
