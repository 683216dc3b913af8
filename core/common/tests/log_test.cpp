#include "common/log/log.hpp"
#include "common/log/subscription_async.hpp"

#include "common/async.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {
// Counts how often it is formatted.
struct Counted {
  int* n;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  template <class Ctx>
  auto format(const Counted& c, Ctx& ctx) const {
    return fmt::formatter<int>::format(++*c.n, ctx);
  }
};

namespace krav::log {
namespace {

// Captures console lines; restores the logger's defaults afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutput([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    for (auto& s : subs_) UnSubscribe(s);
    SetOutput(nullptr);
    SetLevel(LogLevel::INFO);
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return std::exchange(lines_, {});
  }
  EventSubscription Sub() {
    auto s = Subscribe();
    EXPECT_TRUE(s);
    subs_.push_back(s);
    return s;
  }
  static std::vector<Event> Drain(const EventSubscription& s) {
    std::vector<Event> out;
    while (auto e = s->TryPop()) out.push_back(std::move(*e));
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<EventSubscription> subs_;
};

TEST(LogLevel, TextsAndParsing) {
  const std::pair<const char*, int> good[] = {
      {"debug", 0}, {"INFO", 1}, {"WARNING", 2}, {"Error", 3}, {"silent", 4}};
  for (auto [text, value] : good) {
    auto r = Parse(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(static_cast<int>(*r), value) << text;
  }
  for (const char* bad : {"warn", "", "fatal", "unknown", " info"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid log-level");
  }
  EXPECT_EQ(String(LogLevel::WARNING), "warning");
  EXPECT_EQ(String(static_cast<LogLevel>(7)), "unknown");
  EXPECT_EQ(String(static_cast<LogLevel>(-1)), "unknown");
  EXPECT_EQ(fmt::format("{}", LogLevel::SILENT), "silent");
}

TEST(LogEvent, JsonAndType) {
  Event e{LogLevel::INFO, "dial <a> & \"b\""};
  EXPECT_EQ(e.Type(), "info");
  EXPECT_EQ(json::Write(ToJson(e)),
            R"({"LogLevel":"info","Payload":"dial \u003ca\u003e \u0026 \"b\""})");
}

TEST_F(LogTest, ConsoleFiltersByLevelWhileSubscribersGetEverything) {
  struct Case {
    LogLevel level;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {LogLevel::DEBUG, {"debug", "info", "warning", "error"}},
      {LogLevel::INFO, {"info", "warning", "error"}},
      {LogLevel::WARNING, {"warning", "error"}},
      {LogLevel::ERROR, {"error"}},
      {LogLevel::SILENT, {}},
  };
  auto sub = Sub();
  for (const auto& c : cases) {
    SetLevel(c.level);
    EXPECT_EQ(Level(), c.level);
    Debugln("d {}", 1);
    Infoln("i {}", 2);
    Warnln("w {}", 3);
    Errorln("e {}", 4);
    std::vector<std::string> shown;
    for (auto& line : Lines()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(" level=(\\w+) "))) << line;
      shown.push_back(m[1]);
    }
    EXPECT_EQ(shown, c.shown) << String(c.level);

    auto events = Drain(sub);
    ASSERT_EQ(events.size(), 4u) << String(c.level);
    EXPECT_EQ(events[0].LogLevel, LogLevel::DEBUG);
    EXPECT_EQ(events[0].Payload, "d 1");
    EXPECT_EQ(events[3].LogLevel, LogLevel::ERROR);
    EXPECT_EQ(events[3].Payload, "e 4");
  }
}

TEST_F(LogTest, FormatsOnlyWhenConsoleOrSubscriberWantsIt) {
  SetLevel(LogLevel::ERROR);
  int formatted = 0;
  Infoln("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  auto sub = Sub();
  Infoln("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(Drain(sub).size(), 1u);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogTest, LineLayoutAndQuoting) {
  const std::string ts = R"re(time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{9}(Z|[+-]\d{2}:\d{2})")re";
  struct Case {
    std::string msg;
    std::string tail;  // what follows the level, as a regular expression
  };
  const Case cases[] = {
      {"plain-text_1.2/x@y^z+w", R"( msg=plain-text_1\.2/x@y\^z\+w)"},
      {"say \"hi\"\n\\ok\t", R"( msg="say \\"hi\\"\\n\\\\ok\\t")"},
      {"caf\xc3\xa9 \xff\x01", R"( msg="café \\xff\\x01")"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Warnln("{}", c.msg);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(ts + " level=warning" + c.tail + "\n")))
        << lines[0];
  }
}

TEST_F(LogTest, FullSubscriberDropsForItselfOnly) {
  auto stalled = Sub();  // never read
  auto reader = Sub();
  std::vector<Event> got;
  for (int i = 0; i < 1000; ++i) {
    Debugln("event {}", i);  // below the console level: subscribers only
    if (i % 100 == 99)
      for (auto& e : Drain(reader)) got.push_back(std::move(e));
  }
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i].Payload, fmt::format("event {}", i));
  EXPECT_EQ(reader->Dropped(), 0u);

  EXPECT_EQ(stalled->Size(), kSubscriberCapacity);
  EXPECT_EQ(stalled->Dropped(), 800u);
  auto kept = Drain(stalled);  // the oldest ones, in order
  EXPECT_EQ(kept.front().Payload, "event 0");
  EXPECT_EQ(kept.back().Payload, "event 199");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogTest, UnSubscribeTwiceDoesNothing) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  Infoln("before");
  UnSubscribe(sub);
  UnSubscribe(sub);
  UnSubscribe(nullptr);
  Infoln("after");
  EXPECT_TRUE(sub->Closed());
  auto first = sub->Pop(std::chrono::seconds(1));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Payload, "before");
  auto end = sub->Pop(std::chrono::seconds(1));
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrSubscriptionClosed()));
}

TEST_F(LogTest, NetLoggerKeepsPercentAndBraces) {
  auto sub = Sub();
  kNetLogger.Info("100% of {}", " {0} %s", 5, 6, errorf("x %d"));
  auto events = Drain(sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].LogLevel, LogLevel::INFO);
  EXPECT_EQ(events[0].Payload, "100% of {} {0} %s5 6 x %d");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"( level=info msg="100% of {} {0} %s5 6 x %d")"), std::string::npos);

  EXPECT_EQ(NetLogger::Sprint(1, 2, "a", 3, std::string("b"), 4.5, true), "1 2a3b4.5 true");

  // The inbound adapter demotes Info only.
  kNetInboundLogger.InfoContext(nullptr, "hello ", 1);
  kNetInboundLogger.WarnContext(Context::Background(), "careful");
  kNetLogger.TraceContext(nullptr, "trace");
  events = Drain(sub);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].LogLevel, LogLevel::DEBUG);
  EXPECT_EQ(events[0].Payload, "hello 1");
  EXPECT_EQ(events[1].LogLevel, LogLevel::WARNING);
  EXPECT_EQ(events[2].LogLevel, LogLevel::DEBUG);
  lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=warning msg=careful"), std::string::npos);
}

TEST(LogFatal, WritesFatalLineAndExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetLevel(LogLevel::SILENT);
        SetOutput([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
        Fatalln("cannot open {}", "Country.mmdb");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"cannot open Country.mmdb\"");
}

TEST(Observable, SubscribeCloseAndUnSubscribe) {
  auto obs = NewObservable<int>(3);
  auto a = obs->Subscribe();
  auto b = obs->Subscribe();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(obs->SubscriberCount(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(obs->Publish(i));
  EXPECT_EQ((*a)->Dropped(), 2u);

  obs->UnSubscribe(*a);
  obs->UnSubscribe(*a);  // already removed
  obs->UnSubscribe(std::make_shared<Subscriber<int>>());  // never recorded
  EXPECT_EQ(obs->SubscriberCount(), 1u);
  EXPECT_TRUE((*a)->Closed());
  EXPECT_FALSE((*b)->Closed());

  obs->Close();
  obs->Close();
  EXPECT_TRUE((*b)->Closed());
  EXPECT_FALSE(obs->Publish(9));
  auto c = obs->Subscribe();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "observable is closed");

  // Queued items outlive the close; then the end is reported.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*b)->TryPop(), i);
  EXPECT_FALSE((*b)->TryPop());
  EXPECT_TRUE((*b)->Pop(std::chrono::seconds(1)).error().Is(ErrSubscriptionClosed()));
  EXPECT_TRUE(std::make_shared<Subscriber<int>>()->Pop(std::chrono::milliseconds(1)).error().Timeout());
}

TEST(Observable, CoroutineReceive) {
  auto obs = NewObservable<std::string>();
  auto sub = *obs->Subscribe();
  std::thread publisher([&] { obs->Publish("one"); });
  auto r = RunSync(Receive(sub));
  publisher.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "one");

  // A waiting receive resumes on the close.
  std::thread closer([&] { obs->Close(); });
  auto end = RunSync(Receive(sub));
  closer.join();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrSubscriptionClosed()));

  // And a cancelled one ends with the context's error.
  auto obs2 = NewObservable<std::string>();
  auto sub2 = *obs2->Subscribe();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel({}); });
  auto cancelled = RunSync(WithContext<std::string>(ctx, Receive(sub2)));
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));
  obs2->Publish("later");
  EXPECT_EQ(sub2->TryPop(), "later");  // the cancelled waiter took nothing
}

}  // namespace
}  // namespace krav::log
