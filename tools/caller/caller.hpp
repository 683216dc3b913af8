// The app's side of the core channel, for tools, tests and benchmarks: listens
// on a loopback port, starts KravCore with that port, accepts its connection,
// sends requests as JSON lines and hands back the replies by id and the
// pushed events by type.
#pragma once

#include "common/result.hpp"

#include <boost/json/value.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace krav::caller {

// One reply of the core.
struct Reply {
  std::string id;
  std::string method;
  boost::json::value data;
  int code = 0;

  // The data as text ("" when it is not a JSON string).
  std::string Text() const;
};

// One pushed event: the Message's type and data.
struct Event {
  std::string type;
  boost::json::value data;
};

struct Options {
  std::string corePath;
  // Where the core's standard output and error go; empty inherits ours.
  std::string outputFile;
  // Extra environment entries ("NAME=value") on top of ours.
  std::vector<std::string> env;
  std::chrono::milliseconds connectWait{20000};
};

class Caller {
 public:
  // Listens, starts the core and waits (bounded) for its connection.
  static Result<std::unique_ptr<Caller>> Start(const Options& options);
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Writes one request; gives its id.
  Result<std::string> Send(std::string_view method, const boost::json::value& data);
  // The reply of id, waiting at most wait; an error after the wait or when
  // the connection ended first.
  Result<Reply> WaitReply(const std::string& id, std::chrono::milliseconds wait);
  // Send and WaitReply in one.
  Result<Reply> Call(std::string_view method, const boost::json::value& data = nullptr,
                     std::chrono::milliseconds wait = std::chrono::seconds(20));

  // The first event of the type (received from now on, or kept from before)
  // for which match is true; removed from the kept events. nullopt after
  // the wait.
  std::optional<Event> WaitEvent(std::string_view type, std::chrono::milliseconds wait,
                                 const std::function<bool(const Event&)>& match = nullptr);
  // The events of the type received so far (kept, not removed).
  std::vector<Event> Events(std::string_view type) const;
  size_t EventCount(std::string_view type) const;
  void ClearEvents();
  // Called on the reader thread for every event before it is kept; events
  // are not kept while a listener is set.
  void SetEventListener(std::function<void(const Event&)> listener);

  bool Connected() const;
  pid_t Pid() const { return pid_; }

  // Ends the session: sends shutdown, closes the connection, waits at most
  // wait for the core to exit (then kills it). Gives the exit code, or -1
  // when it had to be killed.
  int Stop(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // The exit code once the core has ended by itself within wait; -1 else.
  int WaitExit(std::chrono::milliseconds wait);

 private:
  Caller() = default;
  void ReadLoop();
  void HandleLine(std::string_view line);

  int listen_ = -1;
  int conn_ = -1;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::thread reader_;
  std::mutex writeMu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t nextId_ = 0;
  std::map<std::string, Reply, std::less<>> replies_;
  std::deque<Event> events_;
  std::function<void(const Event&)> listener_;
};

}  // namespace krav::caller
