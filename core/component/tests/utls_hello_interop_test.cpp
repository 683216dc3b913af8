// Imitated ClientHellos written raw to `openssl s_server` on loopback: a real
// TLS stack must answer each with a ServerHello.
#include "component/utls/hello.hpp"
#include "testing/certs.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace krav::component::utls {
namespace {

// SetUpTestSuite and SetUp both test for this exact path, so an openssl installed elsewhere leaves
// the suite skipped.
constexpr const char* kOpenSslBinary = "/usr/bin/openssl";

// A blocking loopback TCP connection that owns its descriptor and closes it on destruction. The
// constructor reports nothing itself, so callers must check Connected() before they read or write.
class Socket {
 public:
  explicit Socket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};  // bounded reads and writes
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // send may take only part of the buffer, so the loop goes on from off until all is written.
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
  // whole test process.
  bool WriteAll(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // recv gives whatever has arrived, so one record can need several calls. A close by the peer
  // (0), an error or the 10-second timeout all give false, and p may then be partly filled.
  bool ReadFull(uint8_t* p, size_t n) {
    size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(fd_, p + off, n - off, 0);
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class UtlsHelloInterop : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Nothing is asserted here: a failed start only leaves ok_ false,
  // and SetUp reports it in each test.
  static void SetUpTestSuite() {
    if (!testsupport::HaveProgram(kOpenSslBinary)) return;
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("krav-utls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto cert = testsupport::MakeCert("localhost", "DNS:localhost", false, nullptr);
    std::ofstream(dir_ / "cert.pem") << cert.certPem;
    std::ofstream(dir_ / "key.pem") << cert.keyPem;
    server_ = new testsupport::PeerProcess;
    p256Server_ = new testsupport::PeerProcess;
    // The && starts the P-256 server only once the first one is up.
    ok_ = StartServer(*server_, port_, {}) && StartServer(*p256Server_, p256Port_, {"-groups", "P-256"});
  }
  // Writes the chosen port to the caller's variable before the start and succeeds only after
  // WaitForPort, so no test connects too early. The port in the log name keeps the two servers'
  // logs apart.
  static bool StartServer(testsupport::PeerProcess& proc, uint16_t& port, const std::vector<std::string>& extra) {
    port = testsupport::FreeLoopbackPort();
    std::vector<std::string> argv{kOpenSslBinary, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                  (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string(), "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return proc.Start(argv, (dir_ / ("server" + std::to_string(port) + ".log")).string()) && proc.WaitForPort(port);
  }
  // Also runs when set-up returned early: deleting null does nothing, and dir_ is then empty, so
  // no removal is tried. The servers go before the directory that holds their key and logs.
  static void TearDownTestSuite() {
    delete server_;
    delete p256Server_;
    server_ = nullptr;
    p256Server_ = nullptr;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!testsupport::HaveProgram(kOpenSslBinary)) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(ok_) << "openssl s_server did not start";
  }

  // Puts a handshake record header (type 0x16, version, big-endian length) before msg. The length
  // has two bytes: a 517-byte message gives 0x02 0x05, and msg must not exceed 65535 bytes.
  static std::vector<uint8_t> Record(uint16_t version, const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> record{0x16, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
                                static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    record.insert(record.end(), msg.begin(), msg.end());
    return record;
  }
  // The first handshake record's body, or empty.
  static std::vector<uint8_t> ReadHandshakeRecord(Socket& s) {
    uint8_t head[5];
    if (!s.ReadFull(head, sizeof head) || head[0] != 0x16) return {};
    std::vector<uint8_t> body((size_t{head[3]} << 8) | head[4]);
    if (!s.ReadFull(body.data(), body.size())) return {};
    return body;
  }

  // Sends the fingerprint's hello in one record; gives the first handshake
  // type of the answer (2 = ServerHello), or -1 (alert or nothing).
  static int FirstAnswer(const std::string& name, uint16_t* version) {
    // Failures before any answer have their own codes: -2 for an unknown name, -3 for a hello that
    // cannot be built, -4 for a failed connect or write. *version is set only when a handshake
    // record was read.
    HelloFingerprint fp;
    if (!GetFingerprint(name, fp)) return -2;
    auto st = BuildHandshakeState(fp, HelloParams{"localhost", {}, 0x0304});
    if (!st.ok()) return -3;
    const auto msg = st.value().Hello.Marshal();
    std::vector<uint8_t> record{0x16, static_cast<uint8_t>(st.value().Hello.RecordVersion >> 8),
                                static_cast<uint8_t>(st.value().Hello.RecordVersion),
                                static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    record.insert(record.end(), msg.begin(), msg.end());
    Socket s(port_);
    if (!s.Connected() || !s.WriteAll(record)) return -4;
    uint8_t head[5];
    if (!s.ReadFull(head, sizeof head) || head[0] != 0x16) return -1;
    const size_t len = (size_t{head[3]} << 8) | head[4];
    std::vector<uint8_t> body(len);
    // Type (1), length (3) and version (2) make 6 bytes, the least that body[4] and body[5] need.
    if (len < 6 || !s.ReadFull(body.data(), len)) return -1;
    *version = static_cast<uint16_t>((body[4] << 8) | body[5]);
    return body[0];
  }

  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* server_ = nullptr;
  static inline testsupport::PeerProcess* p256Server_ = nullptr;  // only P-256: every hybrid/X25519 hello is retried
  static inline uint16_t port_ = 0;
  static inline uint16_t p256Port_ = 0;
  static inline bool ok_ = false;
};

TEST_F(UtlsHelloInterop, ChromeGetsServerHello) {
  uint16_t version = 0;
  EXPECT_EQ(FirstAnswer("chrome", &version), 2);
  EXPECT_EQ(version, 0x0303);  // legacy_version of a TLS 1.3 ServerHello
}

// The server wants P-256, which chrome offers without a share: the retried
// hello carries one P-256 share and the server goes on with a ServerHello.
TEST_F(UtlsHelloInterop, RetriedHelloGetsServerHello) {
  HelloFingerprint fp;
  ASSERT_TRUE(GetFingerprint("chrome", fp));
  auto built = BuildHandshakeState(fp, HelloParams{"localhost", {}, 0x0304});
  ASSERT_TRUE(built.ok());
  HandshakeState& st = built.value();
  Socket s(p256Port_);
  ASSERT_TRUE(s.Connected());
  ASSERT_TRUE(s.WriteAll(Record(st.Hello.RecordVersion, st.Hello.Marshal())));
  auto hrr = ReadHandshakeRecord(s);
  // ServerHello: type, length, version, random, session id, suite, compression, extensions.
  ASSERT_GT(hrr.size(), 4 + 2 + 32 + 1u);
  ASSERT_EQ(hrr[0], 2);
  // TLS 1.3 marks a HelloRetryRequest by this fixed random in an otherwise ordinary ServerHello,
  // so the message type 2 alone cannot tell the two apart.
  static const uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  ASSERT_TRUE(std::equal(hrr.begin() + 6, hrr.begin() + 38, kRetryRandom)) << "expected a HelloRetryRequest";
  // 38 is 4 header bytes, 2 of version and 32 of random. With a 32-byte session id, i moves to 38
  // + 33 + 3 = 74, the extensions length.
  size_t i = 38;
  i += 1 + hrr[i];  // session id
  i += 3;           // suite, compression
  ASSERT_LE(i + 2, hrr.size());
  const size_t end = i + 2 + ((size_t{hrr[i]} << 8) | hrr[i + 1]);
  // The extensions must end exactly where the record does, so the loop below can use end as its
  // bound.
  ASSERT_EQ(end, hrr.size());
  i += 2;
  uint16_t group = 0;
  std::vector<uint8_t> cookie;
  while (i + 4 <= end) {
    const uint16_t type = static_cast<uint16_t>((hrr[i] << 8) | hrr[i + 1]);
    const size_t len = (size_t{hrr[i + 2]} << 8) | hrr[i + 3];
    // Checked before the body is read, so the indexing below stays inside hrr.
    ASSERT_LE(i + 4 + len, end);
    // In a retry request key_share holds just the wanted group, hence the length of exactly 2.
    if (type == kExtKeyShare && len == 2) group = static_cast<uint16_t>((hrr[i + 4] << 8) | hrr[i + 5]);
    // The cookie body starts with its own 2-byte length; i + 6 skips that and the 4-byte extension
    // header.
    if (type == kExtCookie && len >= 2) cookie.assign(hrr.begin() + i + 6, hrr.begin() + i + 4 + len);
    i += 4 + len;
  }
  ASSERT_EQ(group, kGroupP256);
  // Changes st in place; the second hello must follow on the same connection.
  ASSERT_TRUE(RebuildForRetry(st, group, cookie).ok());
  ASSERT_TRUE(s.WriteAll(Record(0x0303, st.Hello.Marshal())));
  std::vector<uint8_t> sh;
  // A compatibility ChangeCipherSpec may come first; skip non-handshake records.
  for (int k = 0; k < 3 && sh.empty(); ++k) {
    uint8_t head[5];
    ASSERT_TRUE(s.ReadFull(head, sizeof head));
    std::vector<uint8_t> body((size_t{head[3]} << 8) | head[4]);
    ASSERT_TRUE(s.ReadFull(body.data(), body.size()));
    // For a plaintext alert the second body byte is the description, which names the server's
    // complaint in the test output.
    ASSERT_NE(head[0], 0x15) << "alert " << (body.size() > 1 ? int(body[1]) : -1);
    if (head[0] == 0x16) sh = std::move(body);
  }
  // The comparison below reads up to byte 38.
  ASSERT_GT(sh.size(), 38u);
  EXPECT_EQ(sh[0], 2);
  // A second retry request would also have type 2, so the random must differ too.
  EXPECT_FALSE(std::equal(sh.begin() + 6, sh.begin() + 38, kRetryRandom));
}

// The version is not checked, since the list also holds fingerprints whose hello is TLS 1.2 only,
// such as android.
TEST_F(UtlsHelloInterop, EveryFingerprintGetsServerHello) {
  for (const auto& name : FingerprintNames()) {
    uint16_t version = 0;
    EXPECT_EQ(FirstAnswer(name, &version), 2) << name;
  }
}

}  // namespace
}  // namespace krav::component::utls
