// The wrappers' fixed values for "no answer" and the E-CORE-05 error, and
// what pushed events do to the app's state, with a local program on the
// channel and the manual clock.
#include "core_testing.hpp"

#include "foundation/json.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvix::core {
namespace {

using namespace testing;
namespace f = foundation;

// The test plays the core: a plain socket connects to the controller's loopback server, reads the
// request lines and writes raw reply or event lines. No core process is started, so each test
// decides what is answered, and when.
class WrappersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = std::make_unique<CoreController>(h.services, manager, realCoreOptions());
    // The port is read only after the server has completed its start.
    ASSERT_TRUE(h.pumpUntil([&] { return controller->connector().server().isCompleted(); }));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(controller->connector().port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // connect() can return before the application has taken the connection, so the event loop is
    // pumped until the connector knows of it.
    ASSERT_TRUE(h.pumpUntil([&] { return controller->connector().isConnected(); }));
  }
  // This also runs when SetUp stopped early; with fd still -1 the close merely returns an error.
  void TearDown() override { ::close(fd); }

  // Starts the task, answers its request with data (or not at all), and
  // gives the task's value once it ends on the manual clock.
  template <class T>
  std::optional<T> answer(QCoro::Task<T> task, std::optional<std::string> data,
                          std::chrono::microseconds advance = 0s) {
    // Shared with the coroutine, which may finish after this function has given up waiting and
    // returned.
    auto out = std::make_shared<std::optional<T>>();
    // The task and the result holder are passed as parameters because a coroutine keeps those in
    // its frame. Captures would belong to the temporary lambda, which is gone after this
    // statement.
    detach([](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<void> {
      *o = co_await std::move(t);
    }(std::move(task), out));
    // A request may arrive in pieces, so bytes are gathered until a line feed. The read does not
    // block, since the same thread must keep the event loop turning for the request to be sent.
    std::string pending;
    EXPECT_TRUE(h.pumpUntil([&] {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) pending.append(buf, static_cast<size_t>(n));
      return pending.find('\n') != std::string::npos;
    }));
    auto request = boost::json::parse(pending.substr(0, pending.find('\n'))).as_object();
    lastRequest = request;
    // The reply repeats the request's id and method. The data is inserted as raw JSON, so a text
    // needs its own quotes, and a caller can add members after it, as in "boom","code":-1.
    if (data) {
      std::string line = R"({"id":")" + std::string(request["id"].as_string()) + R"(","method":")" +
                         std::string(request["method"].as_string()) + R"(","data":)" + *data + "}\n";
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    }
    // The clock moves only once the request has been read, so the time that runs out is the wait
    // for its answer.
    if (advance > 0s) h.manual->advance(advance);
    h.pumpUntil([&] { return out->has_value(); }, 10s);
    // The outer optional is empty if the task did not end in time; what the wrapper returned is
    // inside it, hence the double dereference in the tests.
    return std::move(*out);
  }

  Harness h;
  FixedServiceManager manager;
  std::unique_ptr<CoreController> controller;
  int fd = -1;
  // Overwritten by each answer() call, so it must be checked before the next one.
  boost::json::object lastRequest;
};

TEST_F(WrappersTest, NoAnswerGivesTheFixedValues) {
  // The 6 s go past the 5000 ms timeout named in the request, so the wrapper has to give up by
  // itself and return -1 with the name and URL it was asked for.
  auto delay = answer(controller->testDelay("p", "http://t/"), std::nullopt, 6s);
  ASSERT_TRUE(delay && *delay);
  EXPECT_EQ((*delay)->value, -1);
  EXPECT_EQ((*delay)->name, "p");
  EXPECT_EQ((*delay)->url, "http://t/");
  // The data is JSON text inside a string and is compared as text, so the order of its keys
  // matters too.
  EXPECT_EQ(lastRequest["data"].as_string(), R"({"proxy-name":"p","timeout":5000,"test-url":"http://t/"})");

  // Here a missing answer is an error text, since an empty message would read as a successful
  // set-up. The calls below fall back to empty or false values instead.
  auto setup = answer(controller->setupConfig({}), std::nullopt, 30s);
  EXPECT_EQ(**setup, "[E-CORE-05] core no response: setupConfig");
  EXPECT_EQ(lastRequest["data"].as_string(), R"({"selected-map":{},"test-url":""})");
  auto providers = answer(controller->getExternalProviders(), std::nullopt, 180s);
  EXPECT_TRUE((*providers)->empty());
  auto proxies = answer(controller->getProxies(), std::nullopt, 180s);
  EXPECT_TRUE((*proxies)->all.empty());
  EXPECT_EQ(**answer(controller->startListener(), std::nullopt, 180s), false);
  EXPECT_EQ(**answer(controller->changeProxy({.groupName = "g", .proxyName = ""}), std::nullopt, 180s), "");
  // The empty text does not decode: the caller's refresh fails.
  EXPECT_FALSE(*answer(controller->getConnections(), std::nullopt, 180s));
}

TEST_F(WrappersTest, AnswersAreRead) {
  EXPECT_EQ(**answer(controller->closeConnection("c1"), "false"), false);
  // The connection id is sent as it is, not wrapped in JSON.
  EXPECT_EQ(lastRequest["data"].as_string(), "c1");
  // The list comes as text that is itself JSON, so "[]" has to be decoded a second time to give an
  // empty result.
  auto empty = answer(controller->getExternalProviders(), "\"[]\"");
  EXPECT_TRUE((*empty)->empty());
  auto traffic = answer(controller->getTraffic(true), R"("{\"up\":10,\"down\":20}")");
  EXPECT_EQ((*traffic)->down, 20);
  EXPECT_TRUE(lastRequest["data"].as_bool());
  auto config = answer(controller->getProfileConfig("/p"), R"("read profile p: gone","code":-1)");
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->isSuccess());
  EXPECT_EQ(config->message, "read profile p: gone");
}

// The set-up that asks for the proxies: the flag in the request, the
// message and the proxies of the answer (decoded where the caller wants),
// and the text answer of a core without the flag.
TEST_F(WrappersTest, SetupWithProxies) {
  auto withProxies =
      answer(controller->setupConfigWithProxies({}),
             R"({"message":"","proxies":{"proxies":{"far":{"name":"far","type":"Socks5"}},"all":["GLOBAL"]}})");
  ASSERT_TRUE(withProxies && *withProxies);
  EXPECT_EQ(lastRequest["data"].as_string(), R"({"selected-map":{},"test-url":"","with-proxies":true})");
  EXPECT_EQ((*withProxies)->message, "");
  ASSERT_TRUE((*withProxies)->withProxies);
  // The member name tells the decoder where to look in the answer; that member in turn holds the
  // proxy map and the "all" list.
  auto decoded = CoreController::decodeProxies(*(*withProxies)->withProxies, "proxies");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->all, std::vector<std::string>{"GLOBAL"});
  EXPECT_TRUE(decoded->proxies.contains("far"));
  // The same as the record's own decoding, which copies.
  const auto& answerValue = (*withProxies)->withProxies->value().as_object().at("proxies");
  auto copied = f::fromJson<f::ProxiesData>(answerValue);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(*decoded == *copied);
  // A wrong element type in "all", or a missing proxy map, fails the whole decoding instead of
  // giving a partial result.
  EXPECT_FALSE(CoreController::decodeProxies(
      f::Json(boost::json::parse(R"({"proxies":{"proxies":{},"all":[1]}})")), "proxies"));
  EXPECT_FALSE(CoreController::decodeProxies(f::Json(boost::json::parse(R"({"proxies":{"all":[]}})")), "proxies"));

  // An answer without proxies leaves that part empty, and the message tells why the set-up failed.
  auto failed = answer(controller->setupConfigWithProxies({}), R"({"message":"bad profile"})");
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->message, "bad profile");
  EXPECT_FALSE((*failed)->withProxies);
  auto text = answer(controller->setupConfigWithProxies({}), R"("bad profile")");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->message, "bad profile");
  auto none = answer(controller->setupConfigWithProxies({}), std::nullopt, 30s);
  EXPECT_EQ((*none)->message, "[E-CORE-05] core no response: setupConfig");
  // A null value decodes to empty data, unlike the malformed objects above, which are errors.
  auto empty = CoreController::decodeProxies(f::Json(), "proxies");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->all.empty());
}

TEST_F(WrappersTest, AReplyOfTheWrongTypeIsTheE_CORE_05Error) {
  auto r = answer(controller->startListener(), "\"yes\"");
  // The task itself ended, so the outer optional has a value; the error is in the result inside.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Message(),
            "[E-CORE-05] unexpected response type for startListener: String (type 'String' is not a subtype of type "
            "'bool?')");
  // getIsInit with code -1 gives its data unchanged: text where a bool was
  // expected is the same error.
  EXPECT_FALSE(*answer(controller->getIsInit(), R"("boom","code":-1)"));
}

TEST_F(WrappersTest, PushedEventsReachTheirProviders) {
  int refreshes = 0;
  controller->setGroupRefresh([&] { ++refreshes; });
  auto push = [&](const std::string& event) {
    std::string line = R"({"id":"","method":"message","data":)" + event + "}\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  };
  push(R"({"type":"log","data":{"LogLevel":"error","Payload":"bad thing"}})");
  push(R"({"type":"log","data":{"LogLevel":"error","Payload":""}})");
  push(R"({"type":"delay","data":{"name":"a","url":"u","value":42}})");
  // Both log events are stored, but the one with an empty payload raises no notice, so two entries
  // stand against one notification.
  ASSERT_TRUE(h.pumpUntil([&] { return h.container.read(state::logsProvider).size() == 2; }));
  EXPECT_EQ(h.notices.notified, std::vector<std::string>{"bad thing"});
  ASSERT_TRUE(h.pumpUntil([&] { return h.container.read(state::delayDataSourceProvider).find("u") != nullptr; }));
  EXPECT_EQ(*h.container.read(state::delayDataSourceProvider).find("u")->find("a"), 42);
  // The first delay came at 0 s and the second comes at 4 s, so the refresh is due at 4 + 5 + 0.6
  // = 9.6 s. Had the second not restarted the wait, a refresh would already have run at 5.6 s.
  h.manual->advance(4s);
  push(R"({"type":"delay","data":{"name":"b","url":"u","value":7}})");
  // The event must be handled before the clock moves on, or its wait would start from a later
  // time.
  ASSERT_TRUE(h.pumpUntil([&] { return h.container.read(state::delayDataSourceProvider).find("u")->find("b"); }));
  // One refresh, 5 s after the last delay and 600 ms more.
  h.manual->advance(5s);
  EXPECT_EQ(refreshes, 0);
  h.manual->advance(600ms);
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace tarvix::core
