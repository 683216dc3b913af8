/*
 * Runs the NTP service against a small UDP server on loopback whose clock is shifted by a chosen
 * skew, then checks the stored offset, the log lines and the writes to the system clock. The
 * service works in the background, so the tests follow it through its log: the fixture subscribes
 * before a service starts, and each wait consumes lines up to the one it wants. The offset, the
 * clock layer and the current service are shared by the whole process. For that reason the fixture
 * puts in a fake clock before each test, and afterwards stops the service before it clears the
 * offset.
 */
#include "component/ntp/ntp.hpp"

#include "common/log/log.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::component::ntp {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // bound of every wait; never reached when things work

// Builds a 64-bit NTP timestamp: seconds since 1900 in the high half and the binary fraction of a
// second in the low half. The constant added is the number of seconds from 1900 to 1970, where the
// Unix clock starts.
uint64_t ToNtp(system_clock::time_point t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  uint64_t sec = static_cast<uint64_t>(ns / 1'000'000'000) + 2208988800u;
  // Half a second is 500000000 ns, which gives 0x80000000, half of the 32-bit range. The remainder
  // is below 2^30, so the shift by 32 still fits in 64 bits.
  uint64_t frac = (static_cast<uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (sec << 32) | frac;
}

// Writes the value in network byte order by filling the eight bytes from the last to the first:
// 0x0102 ends with 1 in p[6] and 2 in p[7].
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// An NTP server on 127.0.0.1 whose clock runs skew ahead of ours.
class Responder {
 public:
  // Garbage replies with a wrong mode in the header, while Silent counts the request and sends
  // nothing, which leaves the client waiting.
  enum class Mode { Answer, Garbage, Silent };

  // The socket is bound to port 0, so the kernel picks a free port and getsockname reads it back
  // for Address. Tests can then run side by side without a fixed port.
  Responder(nanoseconds skew, Mode mode) : skew_(skew), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100'000};  // lets the loop see the stop flag
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The thread starts last, since Serve uses the socket and its receive timeout right away.
    thread_ = std::thread([this] { Serve(); });
  }
  // The flag is set before the join, and the socket is closed only once the thread has ended, so
  // Serve never reads from a closed descriptor. The join can take about 100 ms, the receive
  // timeout.
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      uint8_t b[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A timeout returns -1 and also lands here, which leads back to the check of the stop flag.
      // Anything shorter than the 48-byte NTP header is dropped and not counted.
      if (n < 48) continue;
      // Counted before the mode is looked at, so a test can see that a request arrived even when
      // no answer goes out.
      ++requests_;
      if (mode_ == Mode::Silent) continue;
      uint8_t r[48] = {};
      // The byte packs leap indicator 0, version 4 and the mode. Mode 4 marks a server and gives
      // 0x24; mode 3 marks a client and gives 0x23, which a client must refuse as an answer.
      r[0] = (0 << 6) | (4 << 3) | (mode_ == Mode::Garbage ? 3 : 4);
      r[1] = 2;  // stratum
      std::memcpy(r + 24, b + 40, 8);  // originate = the client's transmit time
      // One reading serves as both receive and transmit time, so the server seems to spend no time
      // on the request. The offset the client works out is then the skew, give or take the small
      // delay on loopback.
      auto now = system_clock::now() + duration_cast<system_clock::duration>(skew_);
      Put64(r + 32, ToNtp(now));
      Put64(r + 40, ToNtp(now));
      ::sendto(fd_, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  nanoseconds skew_;
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the destructor's thread and read by Serve, hence atomic; the request counter is
  // shared between threads in the same way.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Records each time it is asked to set and returns the error given at construction. The default
// Error stands for success, so one class covers both the working and the failing clock.
class FakeClock final : public SystemClock {
 public:
  explicit FakeClock(Error fail = {}) : fail_(std::move(fail)) {}
  Error SetSystemTime(system_clock::time_point t) override {
    std::lock_guard l(mu_);
    writes_.push_back(t);
    return fail_;
  }
  // Returns a copy made under the lock, as the service may call SetSystemTime from another thread
  // while the test looks at the list.
  std::vector<system_clock::time_point> Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  Error fail_;
  std::mutex mu_;
  std::vector<system_clock::time_point> writes_;
};

class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's clock is never written by a test.
    SetSystemClock(std::make_shared<FakeClock>(Error::New("test clock")));
    sub_ = log::Subscribe();
  }
  void TearDown() override {
    // An apply with no server and interval 0 stops the running service. The wait that follows
    // matters: an update still under way could store its offset after the reset to 0 below and
    // leak into the next test.
    ReCreateNTPService("", 0, "", nullptr, false);
    if (auto s = CurrentService()) {
      EXPECT_TRUE(s->WaitStopped(kWait));
    }
    log::UnSubscribe(sub_);
    SetOffset(0);
  }

  // The next log line that starts with prefix (others are skipped).
  std::optional<std::string> WaitLog(const std::string& prefix) {
    // One deadline covers the whole call, so a steady flow of unrelated lines cannot stretch the
    // wait.
    auto deadline = steady_clock::now() + kWait;
    while (steady_clock::now() < deadline) {
      auto ev = sub_->Pop(deadline - steady_clock::now());
      if (!ev.ok()) break;
      // Skipped lines are kept as well, because Seen has to search everything logged since SetUp
      // and not only what is still queued.
      seen_.push_back(ev->Payload);
      if (ev->Payload.starts_with(prefix)) return ev->Payload;
    }
    return std::nullopt;
  }
  // Drains the queue without waiting, so a false result only means something once the service has
  // stopped and can log no more.
  bool Seen(const std::string& prefix) {
    while (auto ev = sub_->TryPop()) seen_.push_back(ev->Payload);
    for (const auto& s : seen_)
      if (s.starts_with(prefix)) return true;
    return false;
  }

  log::EventSubscription sub_;
  std::vector<std::string> seen_;
};

using testsupport::Eventually;

// "2.000123s" -> 2.000123 s
double Seconds(const std::string& text) { return std::stod(text); }

TEST_F(NtpTest, MeasuresTheOffsetOfAServerAheadOrBehind) {
  struct Case {
    nanoseconds skew;
    const char* line;
  };
  const Case cases[] = {
      {2s, "System clock is behind NTP time by "},
      {-2s, "System clock is ahead of NTP time by "},
  };
  for (const Case& c : cases) {
    Responder server(c.skew, Responder::Mode::Answer);
    ReCreateNTPService(server.Address(), 30, "", nullptr, false);
    ASSERT_TRUE(WaitLog("NTP service start, sync system time is false"));
    auto line = WaitLog(c.line);
    ASSERT_TRUE(line) << c.line;
    // Cuts the fixed text off, which leaves an amount such as 2.000123s. The number has no sign,
    // since the wording of the line already tells the direction.
    std::string amount = line->substr(std::string(c.line).size());
    EXPECT_TRUE(amount.ends_with("s")) << amount;
    EXPECT_NEAR(Seconds(amount), 2.0, 0.5) << *line;

    // The line comes just before the offset is stored.
    ASSERT_TRUE(Eventually([] { return GetOffset() != 0; }));
    double skew = duration<double>(c.skew).count();
    EXPECT_NEAR(GetOffset() / 1e9, skew, 0.5);
    EXPECT_NEAR(duration<double>(Now() - system_clock::now()).count(), skew, 0.5);

    // Stopping the service puts the offset back.
    ReCreateNTPService("", 0, "", nullptr, false);
    ASSERT_TRUE(WaitLog("NTP service stop"));
    // The offset is read only after the service has fully stopped; the log line alone does not
    // prove that the reset is done.
    ASSERT_TRUE(CurrentService()->WaitStopped(kWait));
    EXPECT_EQ(GetOffset(), 0);
    EXPECT_EQ(Now() - system_clock::now() < 100ms, true);
  }
}

TEST_F(NtpTest, WritesTheServersTimeThroughTheClockLayer) {
  // Replaces the failing clock from SetUp, as this test needs a write that succeeds.
  auto clock = std::make_shared<FakeClock>();
  SetSystemClock(clock);
  Responder server(2s, Responder::Mode::Answer);
  ReCreateNTPService(server.Address(), 30, "", nullptr, true);
  ASSERT_TRUE(WaitLog("NTP service start, sync system time is true"));
  auto line = WaitLog("Sync system time success: ");
  ASSERT_TRUE(line);
  // 2024-05-01 10:00:00 +0800
  std::string when = line->substr(std::string("Sync system time success: ").size());
  // The sample above has 10 characters of date, 8 of time, 5 of zone and 2 spaces, 25 in all,
  // which puts the sign of the zone at index 20.
  ASSERT_EQ(when.size(), 25u) << when;
  EXPECT_TRUE(when[20] == '+' || when[20] == '-') << when;
  auto writes = clock->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NEAR(duration<double>(writes[0] - system_clock::now()).count(), 2.0, 0.5);
}

TEST_F(NtpTest, AFailedClockWriteKeepsTheOffset) {
  Responder server(2s, Responder::Mode::Answer);
  ReCreateNTPService(server.Address(), 30, "", nullptr, true);
  auto line = WaitLog("Write time to system: ");
  ASSERT_TRUE(line);
  // The text after the colon is the error of the clock that SetUp installed. With the write
  // refused, the offset has to carry the correction.
  EXPECT_EQ(*line, "Write time to system: test clock");
  ASSERT_TRUE(Eventually([] { return GetOffset() != 0; }));
  EXPECT_NEAR(GetOffset() / 1e9, 2.0, 0.5);
}

TEST_F(NtpTest, ThreeBadAnswersFailTheUpdate) {
  // A starting value other than 0 tells a kept offset apart from one that was cleared.
  SetOffset(123);
  Responder server(2s, Responder::Mode::Garbage);
  ReCreateNTPService(server.Address(), 30, "", nullptr, false);
  auto line = WaitLog("Sync time failed: ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Sync time failed: invalid NTP response: mode 3");
  // One update makes three attempts before it logs the failure, so the count is settled by the
  // time that line has arrived.
  EXPECT_EQ(server.Requests(), 3);
  EXPECT_EQ(GetOffset(), 123);  // the last good offset stays
}

TEST_F(NtpTest, StoppingDuringAnUpdateEndsItSilently) {
  Responder server(0s, Responder::Mode::Silent);
  ReCreateNTPService(server.Address(), 30, "", nullptr, false);
  // Taken before the next apply, so that the wait below is for the very service whose update is
  // being interrupted.
  auto service = CurrentService();
  ASSERT_TRUE(WaitLog("NTP service start"));
  ASSERT_TRUE(Eventually([&server] { return server.Requests() > 0; }));
  ReCreateNTPService("", 0, "", nullptr, false);
  ASSERT_TRUE(service->WaitStopped(kWait));
  EXPECT_FALSE(Seen("Sync time failed"));
  // The stop must also cancel the remaining attempts; a second request would show that the update
  // went on.
  EXPECT_EQ(server.Requests(), 1);
}

TEST_F(NtpTest, WhatEachApplyStartsAndStops) {
  Responder server(0s, Responder::Mode::Silent);
  // No server: the address is ":" and the port, and a service starts.
  ReCreateNTPService(":123", 30, "", nullptr, false);
  ASSERT_TRUE(WaitLog("NTP service start"));
  // An interval of 0 starts nothing; the running one stops.
  ReCreateNTPService(server.Address(), 0, "", nullptr, false);
  ASSERT_TRUE(WaitLog("NTP service stop"));
  ASSERT_TRUE(CurrentService()->WaitStopped(kWait));
  // Disabled: the stopped service is stopped (and logged) on every apply.
  for (int i = 0; i < 2; ++i) {
    ReCreateNTPService("", 0, "", nullptr, false);
    ASSERT_TRUE(WaitLog("NTP service stop")) << i;
  }
  // The responder's address was only passed along with interval 0, so any request here would mean
  // that a disabled service had run.
  EXPECT_EQ(server.Requests(), 0);
}

TEST(NtpTime, NowFollowsTheOffset) {
  SetOffset(duration_cast<nanoseconds>(5s).count());
  EXPECT_NEAR(duration<double>(Now() - system_clock::now()).count(), 5.0, 0.5);
  SetOffset(0);
  EXPECT_EQ(GetOffset(), 0);
}

// The cases fix the text form: units below a second are used only when the whole value is below
// one, trailing zeros of the fraction go, and lower units stay once a higher one is shown. So 2min
// + 3004ms gives 2m3.004s and one hour gives 1h0m0s.
TEST(NtpTime, DurationText) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1500ms, "1.5s"},
      {2min + 3004ms, "2m3.004s"},
      {350ms, "350ms"},
      {2s, "2s"},
      {1h, "1h0m0s"},
      {1500us, "1.5ms"},
      {42ns, "42ns"},
      {2us, "2\u00b5s"},
      {-2s, "-2s"},
      {2000123456ns, "2.000123456s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace krav::component::ntp
