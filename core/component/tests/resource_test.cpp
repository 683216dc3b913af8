/*
 * Exercises the file and HTTP vehicles, the fetcher that loads through them, the file watcher and
 * the SafeWrite and RetryDelay helpers, using real files and a loopback server. A typical test
 * prepares a local file, a bundle or queued replies, runs Initial for the first value, then
 * triggers Update, SideUpdate or a background refresh. Results are checked in four places: the
 * returned value, the callback record, the file on disk and the requests the server saw.
 * Background work is awaited through condition variables or log lines with a time limit, so
 * helpers must exist before the work they observe and outlive the fetcher that calls them.
 */
#include "component/resource/fetcher.hpp"
#include "component/resource/vehicle.hpp"
#include "component/resource/watcher.hpp"

#include "common/log/log.hpp"
#include "component/cachefile/cachefile.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace krav::component::resource {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::kWait;
using testsupport::ReadFile;
using ::krav::RunSync;
using testsupport::TempDir;
using testsupport::WriteFile;

// Content "ok:..." parses to itself; anything else fails.
Result<std::string> ParseOk(std::string_view content) {
  // substr clamps to the length, so empty or very short content fails the comparison instead of
  // throwing.
  if (content.substr(0, 3) != "ok:") return errorf("bad content");
  return std::string(content);
}

// The values the update callback received, with bounded waits for them.
class Updates {
 public:
  // The returned function holds a bare pointer to this object, so the Updates must be declared
  // before the fetcher that uses it and be destroyed after it.
  Fetcher<std::string>::OnUpdate Callback() {
    return [this](const std::string& v) {
      std::lock_guard l(mu_);
      values_.push_back(v);
      cv_.notify_all();
    };
  }
  // Waits for a total, not for n further values: updates that arrived before the call count too.
  // Returns false once kWait has passed.
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return values_.size() >= n; });
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return values_.size();
  }
  std::string Last() {
    std::lock_guard l(mu_);
    return values_.empty() ? "" : values_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> values_;
};

// Waits (bounded) for a log line containing text.
class LogWatch {
 public:
  // The subscription starts here, so construct the object before the action whose log line is
  // awaited.
  LogWatch() : sub_(log::Subscribe()) {}
  ~LogWatch() { log::UnSubscribe(sub_); }
  // Lines are consumed as they are popped. Several waits on one object must therefore follow the
  // order in which the lines are logged, because a line skipped by one wait is gone for the next.
  bool WaitFor(std::string_view text) {
    // The deadline is fixed once, and Pop gets only the time that remains, so a stream of
    // unrelated lines cannot prolong the wait.
    auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      auto e = sub_->Pop(end - std::chrono::steady_clock::now());
      if (!e.ok()) return false;
      if (e->Payload.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  log::EventSubscription sub_;
};

// A tiny HTTP/1.1 server on 127.0.0.1: one connection at a time, answered
// with the next queued reply (the last one repeats). "CLOSE" closes the
// connection without an answer; "HANG" keeps it open until the server ends.
class TinyServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Listening
  // starts before the thread does, so a client may connect as soon as the constructor returns; its
  // connection waits in the backlog until Serve accepts it.
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyServer() {
    // The flag goes first, so that Serve sees it when the shutdown wakes it from accept4. The
    // descriptor is closed only after the join, since its number could otherwise be reused while
    // the thread still calls accept4 on it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  // Each line in headers must bring its own CRLF, because the template adds only the blank line
  // that ends the header block. For the body "ok:1" the declared length is 4.
  static std::string Reply(std::string_view status, std::string_view body, std::string_view headers = "") {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                       headers, body);
  }
  void Push(std::string reply) {
    std::lock_guard l(mu_);
    replies_.push_back(std::move(reply));
  }
  std::string Url(std::string_view path = "/p") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Returns a copy taken under the lock, so the caller can index it while the server thread goes
  // on recording.
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  bool WaitRequests(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return requests_.size() >= n; });
  }

 private:
  // Runs on the server thread until stop_ is set or accept4 fails. For each connection it reads
  // one request, records it, picks a reply, answers and closes.
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line after the
      // headers. A body is not waited for. If the peer closes early, what came so far is still
      // recorded.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard l(mu_);
        // Recorded before the reply is sent, so a client that has its answer can rely on the
        // request being in Requests(). WaitRequests, in turn, may return before the answer has
        // gone out.
        requests_.push_back(req);
        cv_.notify_all();
        if (!replies_.empty()) {
          // The front is copied and removed only if another reply follows. With A and B queued,
          // three connections get A, B, B. With nothing queued the reply stays empty and the
          // connection closes without an answer.
          reply = replies_.front();
          if (replies_.size() > 1) replies_.pop_front();
        }
      }
      if (reply == "HANG") {
        // Discards whatever the client sends and leaves when the client closes its end, which is
        // how an aborted read releases the server.
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else if (reply != "CLOSE") {
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> replies_;
  std::vector<std::string> requests_;
};

// Appending CRLF makes the match run to the end of the header line, so "X-Test: a" does not match
// "X-Test: ab". The comparison is case-sensitive.
bool HasHeader(const std::string& request, std::string_view line) {
  return request.find(std::string(line) + "\r\n") != std::string::npos;
}

// Sets both the access and the modification time to now minus ago, so a test can age a file
// without waiting. A failed assertion returns only from this helper, not from the calling test.
void SetMTime(const fs::path& p, std::chrono::seconds ago) {
  timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= ago.count();
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// ---- vehicles ----

TEST(ResourceVehicle, TypeTexts) {
  struct Case {
    int value;
    std::string_view text;
  } cases[] = {{0, "File"}, {1, "HTTP"}, {2, "Compatible"}, {3, "Inline"}, {4, "Unknown"}, {-1, "Unknown"}};
  // 4 and -1 lie outside the named types and must give a text rather than fail.
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<VehicleType>(c.value)), c.text) << c.value;
}

TEST(ResourceVehicle, SafeWriteMakesFoldersAndReplacesWhole) {
  TempDir dir;
  auto path = dir / "a" / "b" / "p.yaml";
  ASSERT_TRUE(SafeWrite(path.string(), "first").ok());
  EXPECT_EQ(ReadFile(path), "first");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is cleared and put back at once. The expected
  // folder mode follows from it: a mask of 022 leaves 0755, a mask of 077 leaves 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  // A mode unlike the usual default, to show that replacing the content keeps the permissions of
  // the file that was there.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(SafeWrite(path.string(), "second, longer").ok());
  EXPECT_EQ(ReadFile(path), "second, longer");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "a" / "b")) ++entries;
  EXPECT_EQ(entries, 1u);

  // A folder in the way of the file: the error is reported and no temp
  // file stays behind.
  fs::create_directories(dir / "taken");
  EXPECT_FALSE(SafeWrite((dir / "taken").string(), "x").ok());
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The two entries are "a" from the first part and "taken"; a leftover temp file would make
  // three.
  EXPECT_EQ(entries, 2u);
}

TEST(ResourceVehicle, FileReadGivesBytesAndDigest) {
  TempDir dir;
  auto path = dir / "p.txt";
  WriteFile(path, "ok:file");
  FileVehicle v(path.string());
  EXPECT_EQ(v.Type(), VehicleType::File);
  EXPECT_EQ(v.Path(), path.string());
  EXPECT_EQ(v.Url(), "");
  auto r = RunSync(v.Read(Context::Background(), utils::HashType()));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->bytes, std::optional<std::string>("ok:file"));
  // The digest has to equal a hash of the same bytes computed separately, since later loads are
  // compared by digest.
  EXPECT_EQ(r->hash, utils::MakeHash("ok:file"));

  FileVehicle missing((dir / "none").string());
  auto m = RunSync(missing.Read(Context::Background(), utils::HashType()));
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Message().find("no such file"), std::string::npos) << m.error().Message();
}

// The expected delay is 10 s times 2 to the number of failed attempts, never above the interval.
// Two attempts give 40 s and eight give 2560 s; nine would give 5120 s and are cut to 3600 s. Zero
// attempts give the plain interval, 500 must not overflow, and an interval of 15 s already caps
// the first 20 s step.
TEST(ResourceFetcher, RetryDelayGrowsWithinBounds) {
  struct Case {
    std::chrono::seconds interval;
    uint64_t attempts;
    std::chrono::seconds want;
  } cases[] = {
      {3600s, 0, 3600s}, {3600s, 1, 20s}, {3600s, 2, 40s}, {3600s, 3, 80s},
      {3600s, 8, 2560s}, {3600s, 9, 3600s}, {3600s, 500, 3600s}, {15s, 1, 15s},
      {10s, 3, 10s},     {5s, 1, 5s},       {5s, 0, 5s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RetryDelay(c.interval, c.attempts), c.want) << c.interval.count() << "s after " << c.attempts;
}

// ---- fetcher over a file ----

TEST(ResourceFetcher, FileInitialThenWatchedChanges) {
  TempDir dir;
  auto path = dir / "rules.txt";
  WriteFile(path, "ok:1");
  Updates updates;
  auto f = NewFetcher<std::string>("local", 0s, NewFileVehicle(path.string()), nullptr, ParseOk,
                                   updates.Callback());
  EXPECT_EQ(f->Name(), "local");
  EXPECT_EQ(f->VehicleType(), VehicleType::File);
  auto first = RunSync(f->Initial());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, std::optional<std::string>("ok:1"));
  EXPECT_EQ(updates.Count(), 1u);

  // Replaced by a rename, then rewritten in place: both are seen.
  ASSERT_TRUE(SafeWrite(path.string(), "ok:2").ok());
  // Each change is awaited before the next write, so that two writes cannot merge into one update
  // and spoil the count.
  ASSERT_TRUE(updates.WaitFor(2));
  EXPECT_EQ(updates.Last(), "ok:2");
  WriteFile(path, "ok:3");
  ASSERT_TRUE(updates.WaitFor(3));
  EXPECT_EQ(updates.Last(), "ok:3");

  // The same content again: no parse, no callback.
  auto same = RunSync(f->Update());
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_TRUE(same->unchanged);
  // An unchanged result carries no value, so callers must test unchanged before they use it.
  EXPECT_FALSE(same->value);
  EXPECT_EQ(updates.Count(), 3u);

  // Side-loaded content lands in the file; the watcher then finds it
  // unchanged.
  LogWatch logs;
  auto side = RunSync(f->SideUpdate("ok:4"));
  ASSERT_TRUE(side.ok()) << side.error().Message();
  EXPECT_FALSE(side->unchanged);
  EXPECT_EQ(side->value, std::optional<std::string>("ok:4"));
  EXPECT_EQ(ReadFile(path), "ok:4");
  EXPECT_TRUE(logs.WaitFor("[Provider] local's content doesn't change"));
  // The one new update came from SideUpdate itself. The count is read after the log line, when the
  // watcher's own refresh has already compared digests.
  EXPECT_EQ(updates.Count(), 4u);

  // A file that stops parsing keeps the last value.
  WriteFile(path, "broken");
  // Waiting for the error line makes sure the watcher has tried the broken content before the
  // count is checked.
  EXPECT_TRUE(logs.WaitFor("[Provider] local pull error: bad content"));
  EXPECT_EQ(updates.Count(), 4u);
  EXPECT_EQ(ReadFile(path), "broken");  // a local file is never rewritten by its refresh

  ASSERT_TRUE(f->Close().ok());
  // A file vehicle still loads after Close.
  WriteFile(path, "ok:5");
  auto after = RunSync(f->Update());
  ASSERT_TRUE(after.ok()) << after.error().Message();
  // Getting a value rather than unchanged also shows that the watcher did not load the new content
  // first after Close.
  EXPECT_EQ(after->value, std::optional<std::string>("ok:5"));
}

TEST(ResourceFetcher, UnparsableLocalFileFailsInitial) {
  TempDir dir;
  auto path = dir / "rules.txt";
  WriteFile(path, "garbage");
  // Ages the file so that its own time can be told apart from the time of the load.
  SetMTime(path, 100s);
  Updates updates;
  Fetcher<std::string> f("bad", 0s, NewFileVehicle(path.string()), nullptr, ParseOk, updates.Callback());
  auto r = RunSync(f.Initial());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "bad content");
  EXPECT_EQ(updates.Count(), 0u);
  // UpdatedAt must follow the file's modification time even though parsing failed. 100 s lies
  // between the two bounds, which leave room for a slow machine; a time taken at load would give
  // an age near zero.
  auto age = std::chrono::system_clock::now() - f.UpdatedAt();
  EXPECT_GT(age, 90s);
  EXPECT_LT(age, 1000s);
}

// An unreadable local file (here a folder) gives no content, so the bundle
// decides; its copy cannot be written over the folder, so Initial ends in
// an error rather than in a success without a value.
TEST(ResourceFetcher, UnreadableLocalFileIsNotSuccess) {
  TempDir dir;
  auto path = dir / "rules.txt";
  fs::create_directories(path);
  struct Bundle final : BundleFile {
    Result<std::string> ReadAll() override { return std::string("ok:bundle"); }
    Result<SystemTime> ModTime() override { return std::chrono::system_clock::now(); }
  };
  BundleOpener open = []() -> Result<std::unique_ptr<BundleFile>> { return std::make_unique<Bundle>(); };
  Fetcher<std::string> f("dir", 0s, NewFileVehicle(path.string()), open, ParseOk, nullptr);
  auto r = RunSync(f.Initial());
  EXPECT_FALSE(r.ok());
}

TEST(ResourceFetcher, BundleBecomesTheLocalCopy) {
  TempDir dir;
  // The folder sub does not exist, so Initial finds no local file, turns to the bundle and has to
  // create the folder when it stores the copy.
  auto path = dir / "sub" / "rules.txt";
  struct Bundle final : BundleFile {
    Result<std::string> ReadAll() override { return std::string("ok:bundle"); }
    Result<SystemTime> ModTime() override { return std::chrono::system_clock::now(); }
  };
  BundleOpener open = []() -> Result<std::unique_ptr<BundleFile>> { return std::make_unique<Bundle>(); };
  // Subscribed before Initial runs, or the extraction line could be logged before anyone listens.
  LogWatch logs;
  Updates updates;
  Fetcher<std::string> f("b", 0s, NewFileVehicle(path.string()), open, ParseOk, updates.Callback());
  auto r = RunSync(f.Initial());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::optional<std::string>("ok:bundle"));
  EXPECT_EQ(ReadFile(path), "ok:bundle");
  EXPECT_TRUE(logs.WaitFor("[Provider] b extract successful from bundle file"));
  EXPECT_EQ(updates.Count(), 1u);
}

// ---- fetcher over HTTP ----

struct HttpFixture {
  // The member order matters: cache and local are built from dir, so dir comes first. Destruction
  // runs in reverse, so the folder is removed last. Tests declare the fetcher after the fixture,
  // so it ends before the server, the cache and the update record it uses.
  TempDir dir;
  std::shared_ptr<cachefile::CacheFile> cache = cachefile::CacheFile::Open((dir / "cache.db").string());
  TinyServer server;
  fs::path local = dir / "providers" / "p.txt";
  Updates updates;

  // Vehicles made here share the fixture's URL, local path and tag cache. A sizeLimit of 0 selects
  // the default cap of 67108864 bytes and does not mean that nothing may be read.
  std::shared_ptr<HTTPVehicle> Vehicle(http::Header header = {}, int64_t sizeLimit = 0) {
    auto v = NewHTTPVehicle(server.Url(), local.string(), "", std::move(header), 5s, sizeLimit);
    v->SetCacheFile(cache);
    return v;
  }
};

// With no local file, Initial has to download. The tag and digest stored then make the next pull
// conditional, and the 304 must count as a successful refresh without a parse or a callback.
TEST(ResourceHttp, DownloadStoresETagAndAnswers304) {
  HttpFixture fx;
  fx.server.Push(TinyServer::Reply("200 OK", "ok:1", "ETag: \"v1\"\r\n"));
  fx.server.Push(TinyServer::Reply("304 Not Modified", ""));
  auto v = fx.Vehicle({{"X-Test", {"a"}}});
  std::vector<int> statuses;
  v->SetInRead([&statuses](const http::Response& r) { statuses.push_back(r.StatusCode); });
  Fetcher<std::string> f("web", 0s, v, nullptr, ParseOk, fx.updates.Callback());

  auto r = RunSync(f.Initial());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::optional<std::string>("ok:1"));
  EXPECT_EQ(ReadFile(fx.local), "ok:1");
  auto rec = fx.cache->GetETagWithHash(fx.server.Url());
  EXPECT_EQ(rec.Hash, utils::MakeHash("ok:1"));
  EXPECT_EQ(rec.ETag, "\"v1\"");
  auto firstLoad = f.UpdatedAt();

  // Moves the file 50 s back, outside the 30 s window checked below, so the check passes only if
  // the 304 renewed the time.
  SetMTime(fx.local, 50s);
  auto again = RunSync(f.Update());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->unchanged);
  EXPECT_EQ(fx.updates.Count(), 1u);
  EXPECT_GE(f.UpdatedAt(), firstLoad);
  // The local file's times were renewed.
  struct stat st {};
  ASSERT_EQ(::stat(fx.local.c_str(), &st), 0);
  EXPECT_LT(std::abs(::time(nullptr) - st.st_mtim.tv_sec), 30);

  auto reqs = fx.server.Requests();
  // Exactly one request for each load; the indexes below rely on it.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(HasHeader(reqs[0], "X-Test: a"));
  EXPECT_FALSE(HasHeader(reqs[0], "If-None-Match: \"v1\""));
  EXPECT_TRUE(HasHeader(reqs[1], "If-None-Match: \"v1\""));
  EXPECT_TRUE(HasHeader(reqs[1], "X-Test: a"));
  EXPECT_EQ(v->Header().count("If-None-Match"), 0u);  // the vehicle's own map is untouched
  EXPECT_EQ(statuses, (std::vector<int>{200, 304}));
}

// The single queued reply repeats, so both loads get a full 200 with the same body. Without a tag
// there is nothing to send as a condition, and only the equal digest marks the second load as
// unchanged.
TEST(ResourceHttp, NoETagMeansUnconditionalAndSameDigestIsUnchanged) {
  HttpFixture fx;
  fx.server.Push(TinyServer::Reply("200 OK", "ok:same"));
  Fetcher<std::string> f("web", 0s, fx.Vehicle(), nullptr, ParseOk, fx.updates.Callback());
  ASSERT_TRUE(RunSync(f.Initial()).ok());
  EXPECT_EQ(fx.cache->GetETagWithHash(fx.server.Url()).ETag, "");
  auto again = RunSync(f.Update());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->unchanged);
  EXPECT_EQ(fx.updates.Count(), 1u);
  auto reqs = fx.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].find("If-None-Match"), std::string::npos);
}

TEST(ResourceHttp, ETagSwitchOffSendsNoCondition) {
  HttpFixture fx;
  fx.server.Push(TinyServer::Reply("200 OK", "ok:1", "ETag: \"v1\"\r\n"));
  fx.server.Push(TinyServer::Reply("200 OK", "ok:2", "ETag: \"v2\"\r\n"));
  Fetcher<std::string> f("web", 0s, fx.Vehicle(), nullptr, ParseOk, fx.updates.Callback());
  ASSERT_TRUE(RunSync(f.Initial()).ok());
  // The switch affects the whole process. It is turned back on before the first assertion, because
  // an ASSERT that fails leaves the test and would leave tags off for the tests after it.
  SetETag(false);
  auto r = RunSync(f.Update());
  SetETag(true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->value, std::optional<std::string>("ok:2"));
  EXPECT_EQ(fx.server.Requests()[1].find("If-None-Match"), std::string::npos);
  EXPECT_EQ(fx.cache->GetETagWithHash(fx.server.Url()).ETag, "\"v1\"");  // not recorded while off
}

TEST(ResourceHttp, FailedDownloadsKeepTheGoodCopy) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // a part of the error text
  } cases[] = {
      {"server error", TinyServer::Reply("500 Internal Server Error", "oops"), "500 Internal Server Error"},
      {"empty body", TinyServer::Reply("200 OK", ""), "empty response body"},
      {"unparsable", TinyServer::Reply("200 OK", "garbage"), "bad content"},
      {"unconditional 304", TinyServer::Reply("304 Not Modified", ""), "304 Not Modified"},
      {"closed", "CLOSE", ""},
      // Refused on its declared length, before a byte of it is read.
      {"over the default cap", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\nConnection: close\r\n\r\nok:",
       "download larger than 67108864 bytes"},
  };
  // Each case has its own fixture and so an empty tag cache. That is why the 304 counts as an
  // error: no condition was sent. The length in the last case is one byte over the cap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture fx;
    // Just written, so Initial takes it as fresh and makes no request; the queued reply is left
    // for Update.
    ASSERT_TRUE(SafeWrite(fx.local.string(), "ok:good").ok());
    fx.server.Push(c.reply);
    Fetcher<std::string> f("web", 0s, fx.Vehicle(), nullptr, ParseOk, fx.updates.Callback());
    auto first = RunSync(f.Initial());  // the fresh local copy, no request
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(fx.server.Requests().size(), 0u);

    auto r = RunSync(f.Update());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_EQ(ReadFile(fx.local), "ok:good");
    // The single update is the good copy reported by Initial; the failed pull must not add
    // another.
    EXPECT_EQ(fx.updates.Count(), 1u);
  }
}

TEST(ResourceHttp, SizeLimitCutsTheBody) {
  HttpFixture fx;
  fx.server.Push(TinyServer::Reply("200 OK", "ok:123456789"));
  // A limit set explicitly shortens the body and the load still succeeds: six bytes of
  // "ok:123456789" leave "ok:123". Going over the default cap is an error instead, so the two
  // limits behave differently.
  Fetcher<std::string> f("web", 0s, fx.Vehicle({}, 6), nullptr, ParseOk, nullptr);
  auto r = RunSync(f.Initial());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::optional<std::string>("ok:123"));
  EXPECT_EQ(ReadFile(fx.local), "ok:123");
}

TEST(ResourceHttp, OldLocalCopyIsRefreshedAtOnce) {
  HttpFixture fx;
  ASSERT_TRUE(SafeWrite(fx.local.string(), "ok:old").ok());
  // Twice the 3600 s interval, which makes the copy overdue. Initial still returns the old value
  // at once, and the forced refresh brings the new one in the background.
  SetMTime(fx.local, 7200s);
  fx.server.Push(TinyServer::Reply("200 OK", "ok:new", "ETag: \"n\"\r\n"));
  fx.server.Push(TinyServer::Reply("304 Not Modified", ""));
  LogWatch logs;
  Fetcher<std::string> f("old", 3600s, fx.Vehicle(), nullptr, ParseOk, fx.updates.Callback());
  auto r = RunSync(f.Initial());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::optional<std::string>("ok:old"));
  EXPECT_TRUE(logs.WaitFor("[Provider] old not updated for a long time, force refresh"));
  ASSERT_TRUE(fx.updates.WaitFor(2));
  EXPECT_EQ(fx.updates.Last(), "ok:new");
  // The first delay was taken before the forced refresh: one more pull
  // follows right away, conditional on the new tag.
  ASSERT_TRUE(fx.server.WaitRequests(2));
  // The request is recorded before its answer is sent, so waiting for requests is not enough. This
  // line shows that the second pull has been handled, and only then is the final count meaningful.
  EXPECT_TRUE(logs.WaitFor("[Provider] old's content doesn't change"));
  EXPECT_TRUE(HasHeader(fx.server.Requests()[1], "If-None-Match: \"n\""));
  EXPECT_EQ(ReadFile(fx.local), "ok:new");
  EXPECT_EQ(fx.updates.Count(), 2u);
  static_cast<void>(f.Close());
}

// Initial reports the first failure to its caller while the fetcher keeps trying in the
// background. With an interval of an hour, a timer pull could not deliver the value within the
// wait, so it has to come from the early retry.
TEST(ResourceHttp, FirstDownloadFailsThenRetriesAtOnce) {
  HttpFixture fx;
  fx.server.Push(TinyServer::Reply("502 Bad Gateway", ""));
  fx.server.Push(TinyServer::Reply("200 OK", "ok:late"));
  Fetcher<std::string> f("late", 3600s, fx.Vehicle(), nullptr, ParseOk, fx.updates.Callback());
  auto r = RunSync(f.Initial());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "502 Bad Gateway");
  ASSERT_TRUE(fx.updates.WaitFor(1));
  EXPECT_EQ(fx.updates.Last(), "ok:late");
  // Read as soon as the callback was seen, so this relies on the file being written before the
  // callback runs.
  EXPECT_EQ(ReadFile(fx.local), "ok:late");
}

// There is no local file and the bundle cannot be opened. The bundle error is only logged, and the
// download supplies the value, so Initial succeeds.
TEST(ResourceHttp, BrokenBundleFallsBackToDownload) {
  HttpFixture fx;
  fx.server.Push(TinyServer::Reply("200 OK", "ok:web"));
  BundleOpener open = []() -> Result<std::unique_ptr<BundleFile>> { return errorf("no bundle"); };
  LogWatch logs;
  Fetcher<std::string> f("bw", 0s, fx.Vehicle(), open, ParseOk, nullptr);
  auto r = RunSync(f.Initial());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::optional<std::string>("ok:web"));
  EXPECT_TRUE(logs.WaitFor("[Provider] bw read bundle file error: no bundle"));
}

TEST(ResourceHttp, CloseAbortsAReadInProgress) {
  HttpFixture fx;
  fx.server.Push("HANG");
  Fetcher<std::string> f("hang", 0s, fx.Vehicle(), nullptr, ParseOk, nullptr);
  auto pending = testsupport::Start(f.Update());
  // Close must come while the reply is outstanding. Once the request has been recorded, the client
  // is waiting for an answer that the server never sends.
  ASSERT_TRUE(fx.server.WaitRequests(1));
  static_cast<void>(f.Close());
  auto r = testsupport::Get(pending);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::Canceled)) << r.error().Message();
  // Closing is final for downloads: later pulls fail too. SideUpdate brings its own content and
  // needs no request, so it goes on working.
  auto later = RunSync(f.Update());
  EXPECT_FALSE(later.ok());
  // Side-loaded content still loads.
  auto side = RunSync(f.SideUpdate("ok:side"));
  ASSERT_TRUE(side.ok()) << side.error().Message();
  EXPECT_EQ(ReadFile(fx.local), "ok:side");
}

TEST(ResourceWatcher, SeesAFileMadeLater) {
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  // The callback refers to the locals above, so the watcher has to be closed before they go out of
  // scope.
  FileWatcher::Callback cb = [&] {
    std::lock_guard l(mu);
    ++calls;
    cv.notify_all();
  };
  auto w = FileWatcher::New((dir / "watched").string(), cb, 20ms);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE((*w)->Start().ok());
  WriteFile(dir / "watched", "y");  // made after the watch began: seen
  {
    std::unique_lock l(mu);
    // At least one call, not exactly one, since creating and filling a file may raise more than
    // one event.
    ASSERT_TRUE(cv.wait_for(l, kWait, [&] { return calls >= 1; }));
  }
  (*w)->Close();
  // The file itself may be missing, but its folder must exist when the watcher is made.
  EXPECT_FALSE(FileWatcher::New((dir / "missing" / "f").string(), cb).ok());
}

// Loads from many tasks at once are serialised: every distinct content is
// parsed and reported once, and the local file holds one whole content.
TEST(ResourceStress, ConcurrentSideUpdatesAndUpdates) {
  TempDir dir;
  auto path = dir / "p.txt";
  WriteFile(path, "ok:start");
  Updates updates;
  auto f = NewFetcher<std::string>("stress", 0s, NewFileVehicle(path.string()), nullptr, ParseOk,
                                   updates.Callback());
  // No Initial: no watcher, so every load comes from the tasks below.
  constexpr int kTasks = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> changed{0};
  for (int t = 0; t < kTasks; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The task and step numbers make all 100 contents distinct, so no side load can match an
        // earlier one and be taken as unchanged.
        auto r = RunSync(f->SideUpdate(fmt::format("ok:{}-{}", t, i)));
        if (r.ok() && !r->unchanged) changed.fetch_add(1);
        auto u = RunSync(f->Update());
        if (u.ok() && !u->unchanged) changed.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  static_cast<void>(f->Close());
  // Every result that reports a change must match exactly one callback, even when loads from
  // several threads interleave.
  EXPECT_EQ(static_cast<size_t>(changed.load()), updates.Count());
  // A lower bound, because an Update may also load something new: if it runs before any side load,
  // it reports "ok:start".
  EXPECT_GE(updates.Count(), static_cast<size_t>(kTasks * kEach));
  auto content = ReadFile(path);
  EXPECT_EQ(content.substr(0, 3), "ok:");
}

}  // namespace
}  // namespace krav::component::resource
