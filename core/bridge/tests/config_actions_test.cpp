// The configuration actions against the real KravCore: profiles checked and
// read back (plain and encrypted with the device key), config.yaml put in
// force, and traffic through the mixed port following its rules and groups.
#include "bridge/config_actions.hpp"
#include "bridge/state.hpp"
#include "caller/caller.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "config/executor.hpp"
#include "listener/listener.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace krav::bridge {
namespace {

using namespace std::chrono_literals;
using caller::Caller;
using caller::Reply;
using testsupport::TempDir;
using testsupport::TinyHttpServer;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Sixty-four hex digits make the 32 bytes AES-256 needs. TearDown searches the core's log for this
// exact text, so a test that brings in another real key is not covered by that search.
constexpr std::string_view kKeyHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Takes two hex digits per byte, so "1e" becomes 0x1e. The bound i + 1 < size drops a lone last
// digit, and std::stoi throws on a pair that does not start with a hex digit.
std::string KeyBytes(std::string_view hex) {
  std::string key;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) key.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return key;
}

// 0x00 "KRE1", a 12-byte nonce, the AES-256-GCM ciphertext and its tag.
std::string Encrypt(std::string_view plain, std::string_view keyHex) {
  std::string key = KeyBytes(keyHex);
  std::string nonce = testsupport::RandomBytes(12, 7);
  // The length 5 has to be given: the literal starts with a NUL, and the constructor without a
  // length would stop there and yield an empty string.
  std::string out = std::string("\0KRE1", 5) + nonce;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is chosen without key or nonce first, because the nonce length can only be set on a
  // context that has its cipher and must be set before the nonce is handed over.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // GCM ciphertext is as long as the plaintext, so 16 more bytes leave exactly the room for the
  // tag. A 30-byte profile gives 46 bytes here and a file of 5 + 12 + 46 = 63 bytes.
  std::string sealed(plain.size() + 16, '\0');
  int len = 0, tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // Final adds no ciphertext in GCM but completes the tag, so it has to run before the tag is
  // fetched.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + len, &tail);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out + sealed;
}

std::string Serialized(const boost::json::value& v) { return boost::json::serialize(v); }
// A JSON string holding the text (requests carry most records as JSON text).
boost::json::value S(std::string_view text) { return boost::json::value(text); }

// A GET through the HTTP side of the mixed port; the whole answer, or what
// came before the connection ended.
std::string GetThroughProxy(uint16_t proxyPort, uint16_t targetPort) {
  // Uses a plain socket so that the test sees the bytes the proxy answers with, without a client
  // library's retries or error handling in between.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxyPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string target = "127.0.0.1:" + std::to_string(targetPort);
  // The request line carries the absolute URL, which is how an HTTP proxy learns the target.
  // "Connection: close" asks for the connection to end after the answer, which is what ends the
  // read loop below.
  std::string request = "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds apply to each wait for data, not to the whole answer; on a timeout the text
    // read so far is returned.
    if (::poll(&p, 1, 10000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Polls up to 200 times, 25 ms apart, so it gives up after at least five seconds. It waits for
// either state, since listeners open and close some time after the call that asks for it.
bool WaitPort(uint16_t port, bool open) {
  for (int i = 0; i < 200; ++i) {
    if (testsupport::LoopbackPortOpen(port) == open) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// Every test gets its own running core, home directory and log. Tests talk to the core through
// Call, Text and Setup, and place its files with Path.
class ConfigActions : public ::testing::Test {
 protected:
  void SetUp() override { StartCore(); }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed, and then core_ is still null. Stopping
    // comes before the log is read so that the output written while shutting down is searched too.
    if (core_) {
      EXPECT_EQ(core_->Stop(10s), 0);
    }
    // The device key never reaches the core's output.
    std::string output = testsupport::ReadFile(out_ / "core.log");
    // Without this check a missing or empty log would let the search for the key pass without
    // having looked at anything.
    EXPECT_FALSE(output.empty());
    EXPECT_EQ(output.find(kKeyHex), std::string::npos) << output;
  }

  // Returns void because ASSERT_TRUE leaves the function with a plain return; on failure core_
  // stays null and the test body is skipped.
  void StartCore() {
    caller::Options options;
    options.corePath = KRAV_CORE_PATH;
    options.outputFile = (out_ / "core.log").string();
    options.env = {"SAFE_PATHS="};
    auto started = Caller::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    core_ = std::move(*started);
  }
  // The parameters travel as JSON text inside a JSON string, hence S(Serialized(...)). It may be
  // called again on a running core to change the key, as ProfilesCheckedAndReadBack does.
  void Init(std::string_view key = kKeyHex) {
    boost::json::object init{{"home-dir", home_.path().string()}, {"version", 1}, {"key", key}};
    ASSERT_EQ(Call("initVorta", S(Serialized(init))).data, boost::json::value(true));
  }

  // Only a call that brings no reply counts as a failure here; a reply with a non-zero code is
  // passed on for the test to judge. After a failure the caller gets a default Reply, so the test
  // goes on to its next check.
  Reply Call(std::string_view method, const boost::json::value& data = nullptr) {
    auto r = core_->Call(method, data, 30s);
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : Reply{};
  }
  // For methods that report problems as text with code 0: "not initialized" arrives this way just
  // as the empty string for success does. Use Call where a code of -1 is expected.
  std::string Text(std::string_view method, const boost::json::value& data = nullptr) {
    Reply r = Call(method, data);
    EXPECT_EQ(r.code, 0) << method << " " << Serialized(r.data);
    return r.Text();
  }
  // Puts the home directory's config.yaml in force; the empty string means success, anything else
  // is the error text.
  std::string Setup(const boost::json::object& params = {}) { return Text("setupConfig", S(Serialized(params))); }
  std::string Path(std::string_view name) const { return (home_.path() / name).string(); }

  TempDir out_{"krav-cfg-out"};
  TempDir home_{"krav-cfg-home"};
  // Declared after the two directories and so destroyed before them: the core is gone when its
  // home and log are removed.
  std::unique_ptr<Caller> core_;
};

// Proxy (a select group, DIRECT first) carries directPort; rejectPort is
// refused. Auto tests DIRECT against testPort at once; the file provider
// "local" loads at the apply.
std::string RoutingConfig(uint16_t mixedPort, uint16_t directPort, uint16_t rejectPort, uint16_t testPort) {
  // Rules are tried from the top and the first match decides, so MATCH has to stay last. A request
  // to directPort goes to Proxy and from there to DIRECT, unless a selection changes the group.
  // The relative provider path is looked up in the home directory, where the test writes
  // local.yaml.
  return "mixed-port: " + std::to_string(mixedPort) +
         "\n"
         "mode: rule\n"
         "proxy-providers:\n"
         "  local:\n"
         "    type: file\n"
         "    path: ./local.yaml\n"
         "proxy-groups:\n"
         "  - name: Proxy\n"
         "    type: select\n"
         "    proxies: [DIRECT, REJECT]\n"
         "  - name: Auto\n"
         "    type: url-test\n"
         "    proxies: [DIRECT]\n"
         "    use: [local]\n"
         "    url: http://127.0.0.1:" + std::to_string(testPort) + "/\n"
         "    interval: 300\n"
         "    lazy: false\n"
         "rules:\n"
         "  - DST-PORT," + std::to_string(directPort) + ",Proxy\n"
         "  - DST-PORT," + std::to_string(rejectPort) + ",REJECT\n"
         "  - MATCH,DIRECT\n";
}

// Each file goes through both actions, because they report the same fault differently:
// validateConfig gives the bare text with code 0, getConfig gives code -1 and puts "read profile"
// or "parse profile" and the file name in front.
TEST_F(ConfigActions, ProfilesCheckedAndReadBack) {
  Init();
  const std::string plain = "mixed-port: 7899\nmode: global\n";
  WriteFile(Path("plain.yaml"), plain);
  WriteFile(Path("sealed.yaml"), Encrypt(plain, kKeyHex));
  WriteFile(Path("wrongkey.yaml"),
            Encrypt(plain, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"));
  // The marker alone, with no nonce or ciphertext behind it.
  WriteFile(Path("short.yaml"), std::string("\0KRE1", 5));
  // The 20 bytes after the marker hold a 12-byte nonce and only 8 more, fewer than a 16-byte tag.
  // This is reported as a failed authentication, not as a body that is too short.
  WriteFile(Path("tagless.yaml"), std::string("\0KRE1", 5) + std::string(20, 'n'));
  // The list is never closed, so the file can be read but not parsed.
  WriteFile(Path("broken.yaml"), "mixed-port: [1, 2\n");

  struct Case {
    std::string file;
    std::string validate;  // the reply; "*" = any non-empty text
    int getCode;
    std::string getText;  // prefix of the getConfig error
  };
  const Case cases[] = {
      {"plain.yaml", "", 0, ""},
      {"sealed.yaml", "", 0, ""},
      {"wrongkey.yaml", "cipher: message authentication failed", -1,
       "read profile wrongkey.yaml: cipher: message authentication failed"},
      {"short.yaml", "body too short", -1, "read profile short.yaml: body too short"},
      {"tagless.yaml", "cipher: message authentication failed", -1, "read profile tagless.yaml: cipher"},
      {"absent.yaml", "stat " + Path("absent.yaml") + ": no such file or directory", -1,
       "read profile absent.yaml: stat "},
      {"broken.yaml", "*", -1, "parse profile broken.yaml: "},
  };
  for (const auto& c : cases) {
    std::string validated = Text("validateConfig", S(Path(c.file)));
    // The YAML parser's own wording is left open; the test only asks that there is some.
    if (c.validate == "*")
      EXPECT_FALSE(validated.empty()) << c.file;
    else
      EXPECT_EQ(validated, c.validate) << c.file;

    Reply got = Call("getConfig", S(Path(c.file)));
    EXPECT_EQ(got.code, c.getCode) << c.file << " " << Serialized(got.data);
    if (c.getCode == 0) {
      ASSERT_TRUE(got.data.is_object()) << c.file;
      EXPECT_EQ(got.data.at("mixed-port"), boost::json::value(7899)) << c.file;
      EXPECT_EQ(got.data.at("mode"), boost::json::value("global")) << c.file;
      EXPECT_TRUE(got.data.as_object().contains("rule")) << "defaults included";
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It leaves open the part of the message after the prefix.
      EXPECT_EQ(got.Text().rfind(c.getText, 0), 0u) << c.file << ": " << got.Text();
    }
  }

  // Without a device key, encrypted profiles cannot be read; plain ones still can.
  Init("not-a-key");
  // Init has already checked that initVorta answers true, so an unusable key does not fail the
  // initialisation; it shows only when an encrypted profile is read.
  EXPECT_EQ(Text("validateConfig", S(Path("sealed.yaml"))), "local key not initialized");
  EXPECT_EQ(Text("validateConfig", S(Path("plain.yaml"))), "");
}

// A set-up that asks for the proxies answers with them (getProxies' answer:
// one round trip instead of two), a failed one with its error alone; a
// profile read back again answers the same, a changed one its new contents.
TEST_F(ConfigActions, SetupWithProxiesAndReadBackOfAChangedProfile) {
  Init();
  WriteFile(Path("config.yaml"),
            "mode: rule\nproxies:\n  - {name: far, type: socks5, server: 127.0.0.1, port: 1}\n"
            "proxy-groups:\n  - {name: Proxy, type: select, proxies: [far, DIRECT]}\nrules:\n  - MATCH,Proxy\n");
  const boost::json::object withProxies{{"with-proxies", true}};
  // With the flag the reply is an object holding message and proxies instead of a text, so this
  // goes through Call and not Setup.
  Reply with = Call("setupConfig", S(Serialized(withProxies)));
  ASSERT_EQ(with.code, 0);
  ASSERT_TRUE(with.data.is_object()) << Serialized(with.data);
  EXPECT_EQ(with.data.at("message"), boost::json::value(""));
  Reply proxies = Call("getProxies");
  ASSERT_TRUE(proxies.data.is_object());
  // Comparing the serialized text also compares the order of the members, which both answers must
  // share.
  EXPECT_EQ(Serialized(with.data.at("proxies")), Serialized(proxies.data));
  EXPECT_TRUE(proxies.data.at("proxies").as_object().contains("far"));
  EXPECT_EQ(proxies.data.at("proxies").at("far").at("type"), boost::json::value("Socks5"));
  // The list names groups only: GLOBAL, which the file does not define, comes first, and the plain
  // proxy far is not in it.
  EXPECT_EQ(proxies.data.at("all"), (boost::json::array{"GLOBAL", "Proxy"}));
  EXPECT_EQ(Setup(), "") << "without the flag the answer is the text alone";

  WriteFile(Path("config.yaml"), "mixed-port: [\n");
  Reply failed = Call("setupConfig", S(Serialized(withProxies)));
  ASSERT_TRUE(failed.data.is_object()) << Serialized(failed.data);
  EXPECT_FALSE(failed.data.at("message").as_string().empty());
  EXPECT_FALSE(failed.data.as_object().contains("proxies"));

  WriteFile(Path("p.yaml"), "mode: global\n");
  // The second round reads an unchanged file and must give the same answer as the first.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Call("getConfig", S(Path("p.yaml"))).data.at("mode"), boost::json::value("global"));
  // "global" and "direct" have the same length, so the file's size stays at 13 bytes and cannot be
  // what reveals the change.
  WriteFile(Path("p.yaml"), "mode: direct\n");
  EXPECT_EQ(Call("getConfig", S(Path("p.yaml"))).data.at("mode"), boost::json::value("direct"));
  // q.yaml gets the contents p.yaml had a moment ago. Once p.yaml is broken, its error must not
  // carry over to q.yaml, and its former contents must not be served for p.yaml.
  WriteFile(Path("q.yaml"), "mode: direct\n");
  WriteFile(Path("p.yaml"), "mode: [\n");
  EXPECT_EQ(Call("getConfig", S(Path("p.yaml"))).code, -1);
  EXPECT_EQ(Call("getConfig", S(Path("q.yaml"))).data.at("mode"), boost::json::value("direct"));
}

// A table large enough to be encoded in slices is listed whole, in name
// order, each proxy under its own name.
TEST_F(ConfigActions, LargeProxyTableListedWholeInOrder) {
  Init();
  std::string doc = "mode: rule\nproxies:\n";
  // The names run from n0 to n4999 and the ports from 1024 to 6023, so each entry is distinct.
  for (int i = 0; i < 5000; ++i)
    doc += "  - {name: n" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(1024 + i) + "}\n";
  doc += "rules:\n  - MATCH,DIRECT\n";
  WriteFile(Path("config.yaml"), doc);
  ASSERT_EQ(Setup(), "");
  Reply proxies = Call("getProxies");
  ASSERT_TRUE(proxies.data.is_object());
  const auto& table = proxies.data.at("proxies").as_object();
  std::vector<std::string> names;
  // A boost::json object keeps its members in the order they were parsed, so names records the
  // order in which the core sent them.
  for (const auto& kv : table) {
    names.emplace_back(kv.key());
    EXPECT_EQ(kv.value().at("name"), boost::json::value(kv.key()));
  }
  // The order is that of the bytes, not of the numbers: "DIRECT" comes before "n0", and "n10"
  // before "n2".
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Names are looked up one by one instead of being counted, because the table also holds entries
  // the file does not define, such as DIRECT.
  for (int i = 0; i < 5000; ++i) EXPECT_TRUE(table.contains("n" + std::to_string(i))) << i;
  EXPECT_TRUE(table.contains("DIRECT"));
}

// Walks the core through its states: not initialised, initialised without a configuration, and
// shut down. Malformed parameters to initVorta answer false and leave it uninitialised, and a
// second shutdown still answers true.
TEST_F(ConfigActions, NothingBeforeInit) {
  EXPECT_EQ(Setup(), "not initialized");
  EXPECT_EQ(Text("updateConfig", R"({"mixed-port":1})"), "not initialized");
  EXPECT_EQ(Call("initVorta", "{not json").data, boost::json::value(false));
  EXPECT_EQ(Call("getIsInit").data, boost::json::value(false));
  Init();
  EXPECT_EQ(Call("getIsInit").data, boost::json::value(true));
  EXPECT_EQ(Text("updateConfig", R"({"mixed-port":1})"), "not initialized");  // no configuration yet
  EXPECT_EQ(Call("shutdown").data, boost::json::value(true));
  EXPECT_EQ(Call("shutdown").data, boost::json::value(true));
  EXPECT_EQ(Call("getIsInit").data, boost::json::value(false));
  EXPECT_EQ(Setup(), "not initialized");
}

TEST_F(ConfigActions, MixedPortFollowsRulesAndGroups) {
  Init();
  // One server per route. Their request counters show where the traffic went, which the answer the
  // client receives cannot show by itself.
  TinyHttpServer direct;
  TinyHttpServer rejected;
  TinyHttpServer tested;
  const uint16_t mixed = testsupport::FreeLoopbackPort();
  const std::string config = RoutingConfig(mixed, direct.Port(), rejected.Port(), tested.Port());
  // Has to exist before the set-up, since the provider loads while the configuration is applied
  // and the "loaded" event is awaited below.
  WriteFile(Path("local.yaml"), "proxies:\n  - {name: far, type: socks5, server: 127.0.0.1, port: 1}\n");
  WriteFile(Path("config.yaml"), Encrypt(config, kKeyHex));

  EXPECT_EQ(Setup(), "");
  EXPECT_FALSE(testsupport::LoopbackPortOpen(mixed)) << "ports open only after startListener";
  EXPECT_EQ(Call("startListener").data, boost::json::value(true));
  ASSERT_TRUE(WaitPort(mixed, true));

  // The body can only come from the server, so finding it shows that the request passed the proxy;
  // the counter then shows it arrived once.
  EXPECT_NE(GetThroughProxy(mixed, direct.Port()).find(TinyHttpServer::kBody), std::string::npos);
  EXPECT_EQ(direct.Requests(), 1);
  EXPECT_EQ(GetThroughProxy(mixed, rejected.Port()).find(TinyHttpServer::kBody), std::string::npos);
  EXPECT_EQ(rejected.Requests(), 0);

  // The events of the apply and of the traffic.
  auto isLocal = [](const caller::Event& e) { return e.data == "local"; };
  EXPECT_TRUE(core_->WaitEvent("loaded", 10s, isLocal));
  // The check for an object comes first because at("name") throws on any other kind of value.
  auto isDirect = [](const caller::Event& e) { return e.data.is_object() && e.data.at("name") == "DIRECT"; };
  auto delay = core_->WaitEvent("delay", 10s, isDirect);
  ASSERT_TRUE(delay);
  EXPECT_EQ(delay->data.at("url"), boost::json::value("http://127.0.0.1:" + std::to_string(tested.Port()) + "/"));
  EXPECT_GT(delay->data.at("value").to_number<int64_t>(), 0);
  auto request = core_->WaitEvent("request", 10s);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->data.is_object() && request->data.as_object().contains("metadata")) << Serialized(request->data);

  // A broken config.yaml is refused and the configuration in force stays.
  WriteFile(Path("config.yaml"), "mixed-port: [\n");
  // Fails at parsing; the wrong key further down fails earlier, at decryption. Both must leave the
  // listener and the rules as they were.
  EXPECT_FALSE(Setup().empty());
  EXPECT_NE(GetThroughProxy(mixed, direct.Port()).find(TinyHttpServer::kBody), std::string::npos);
  EXPECT_EQ(direct.Requests(), 2);
  WriteFile(Path("config.yaml"), Encrypt(config, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(Setup(), "cipher: message authentication failed");
  EXPECT_TRUE(testsupport::LoopbackPortOpen(mixed));

  // The app's selections are forced into the groups; unknown groups are ignored.
  WriteFile(Path("config.yaml"), config);
  // Proxy had been using its first member, DIRECT. With REJECT selected the same GET to the direct
  // server brings no body and its count stays at 2.
  boost::json::object params{{"selected-map", boost::json::object{{"Proxy", "REJECT"}, {"Nope", "DIRECT"}}}};
  EXPECT_EQ(Setup(params), "");
  EXPECT_EQ(GetThroughProxy(mixed, direct.Port()).find(TinyHttpServer::kBody), std::string::npos);
  EXPECT_EQ(direct.Requests(), 2);

  // Live settings: an invalid word changes nothing, a new port moves the listener.
  const uint16_t moved = testsupport::FreeLoopbackPort();
  // The port is valid and only the mode is not, so a handler that applied members as it read them
  // would already have moved the listener.
  EXPECT_EQ(Text("updateConfig", S(Serialized(boost::json::object{{"mixed-port", moved}, {"mode", "fast"}}))),
            "invalid mode");
  EXPECT_TRUE(testsupport::LoopbackPortOpen(mixed));
  // The mode is accepted in capitals here, while the YAML files write it in lower case.
  EXPECT_EQ(Text("updateConfig", S(Serialized(boost::json::object{{"mixed-port", moved}, {"mode", "DIRECT"}}))), "");
  ASSERT_TRUE(WaitPort(moved, true));
  // The old port may close a little after the new one opens, hence a wait instead of a single
  // probe.
  EXPECT_TRUE(WaitPort(mixed, false));
  // Direct mode: the rule to REJECT no longer applies.
  EXPECT_NE(GetThroughProxy(moved, rejected.Port()).find(TinyHttpServer::kBody), std::string::npos);

  EXPECT_EQ(Call("stopListener").data, boost::json::value(true));
  EXPECT_TRUE(WaitPort(moved, false));
}

TEST_F(ConfigActions, MissingConfigRunsTheDefaults) {
  Init();
  // The error is reported, yet a configuration is put in force all the same. The next call shows
  // it: updateConfig answers "" where NothingBeforeInit got "not initialized".
  EXPECT_EQ(Setup(), "stat " + Path("config.yaml") + ": no such file or directory");
  // The default configuration is in force: live settings now apply.
  EXPECT_EQ(Text("updateConfig", R"({"log-level":"debug"})"), "");
  // Unreadable parameters are answered with their error; the apply still runs.
  WriteFile(Path("config.yaml"), "mode: direct\n");
  std::string reply = Text("setupConfig", "{not json");
  EXPECT_FALSE(reply.empty());
  // config.yaml exists by now, so the error must concern the parameters and not a missing file.
  EXPECT_EQ(reply.find("stat "), std::string::npos) << reply;
}

// updateConfig's tun member, in this process: the members the app edits
// replace the configuration's, the rest of its TUN settings stay, and the
// listener manager is given the result.
class UpdateConfigTun : public ::testing::Test {
 protected:
  // Sets by hand the state that initVorta and setupConfig would set up in a running core. The
  // runtime is started first because Update waits for work that runs on it.
  void SetUp() override {
    runtime::Start();
    auto cfg = config::Parse(
        "ipv6: false\n"
        "tun: {enable: true, device: utun1, stack: gvisor, dns-hijack: [\"0.0.0.0:53\"], auto-route: true,\n"
        "      route-address: [1.0.0.0/8], mtu: 1400, strict-route: true}\n");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    SetCurrentConfig(std::make_shared<config::Config>(std::move(*cfg)));
    isInit = true;
    isRunning = true;
  }
  void TearDown() override {
    isRunning = false;
    isInit = false;
    SetCurrentConfig(nullptr);
    // Gives the listener manager default TUN settings, so that those of one test are not still
    // there for the next.
    listener::ReCreateTun(listener::config::Tun{}, nullptr);
  }

  // Blocks until the handler has finished and returns its text, empty on success.
  static std::string Update(const boost::json::object& tun) {
    return testsupport::Await(handleUpdateConfig(Serialized(boost::json::object{{"tun", tun}})));
  }
  // The reference points into the configuration now in force. Take it again after an update, or
  // copy the value to compare across one.
  static const listener::config::Tun& InForce() { return CurrentConfig()->General.Tun; }
  static std::vector<std::string> Texts(const std::vector<IpPrefix>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.String());
    return out;
  }
};

TEST_F(UpdateConfigTun, TheAppsMembersReplaceTheConfiguredOnes) {
  using S = std::vector<std::string>;
  // All six values differ from those in SetUp, so a member that was not replaced shows up below.
  // In this test S is a vector of strings, not the function S above.
  EXPECT_EQ(Update({{"enable", false},
                    {"device", "utun9"},
                    {"stack", "system"},
                    {"dns-hijack", boost::json::array{"any:53", "tcp://any:53"}},
                    {"auto-route", false},
                    {"route-address", boost::json::array{"10.0.0.0/8", "fd00::/8"}}}),
            "");
  const auto& tun = InForce();
  EXPECT_FALSE(tun.Enable);
  EXPECT_EQ(tun.Device, "utun9");
  EXPECT_EQ(tun.Stack, TUNStack::System);
  EXPECT_EQ(tun.DNSHijack, (S{"any:53", "tcp://any:53"}));
  EXPECT_FALSE(tun.AutoRoute);
  EXPECT_EQ(Texts(tun.RouteAddress), (S{"10.0.0.0/8", "fd00::/8"}));
  // The configuration's other TUN settings stay.
  EXPECT_EQ(tun.MTU, 1400u);
  EXPECT_TRUE(tun.StrictRoute);
  // SetUp's YAML sets no address; this is the default the parser filled in, and it has to survive
  // the update as well.
  EXPECT_EQ(Texts(tun.Inet4Address), S{"198.18.0.1/30"});

  // The general view shows what the listener manager was given.
  const listener::config::Tun view = executor::GetGeneral().Tun;
  EXPECT_EQ(view.Device, "utun9");
  EXPECT_EQ(view.Stack, TUNStack::System);
  EXPECT_EQ(view.MTU, 1400u);
  EXPECT_EQ(Texts(view.RouteAddress), (S{"10.0.0.0/8", "fd00::/8"}));
}

TEST_F(UpdateConfigTun, EmptyRouteAddressAndInvalidStack) {
  using S = std::vector<std::string>;
  // An empty route-address keeps the configured one.
  EXPECT_EQ(Update({{"enable", false},
                    {"device", "utun2"},
                    {"stack", "mixed"},
                    {"dns-hijack", boost::json::array{}},
                    {"auto-route", true},
                    {"route-address", boost::json::array{}}}),
            "");
  EXPECT_EQ(InForce().Device, "utun2");
  EXPECT_EQ(InForce().Stack, TUNStack::Mixed);
  EXPECT_TRUE(InForce().DNSHijack.empty());
  EXPECT_EQ(Texts(InForce().RouteAddress), S{"1.0.0.0/8"});

  // An unknown stack fails the whole request and changes nothing.
  const listener::config::Tun before = InForce();
  EXPECT_EQ(Update({{"enable", true},
                    {"device", "utun3"},
                    {"stack", "lwip"},
                    {"dns-hijack", boost::json::array{"any:53"}},
                    {"auto-route", false},
                    {"route-address", boost::json::array{"10.0.0.0/8"}}}),
            "invalid tun stack");
  // The five other members in the request are valid and differ from those in force, so applying
  // even one of them would break the equality.
  EXPECT_TRUE(InForce().Equal(before));
}

}  // namespace
}  // namespace krav::bridge
