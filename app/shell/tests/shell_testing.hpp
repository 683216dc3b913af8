// Test support of the shell: a Qt application for processes and sockets,
// a loop turner with a bound, temporary folders named with the pid.
#pragma once

#include "core/coro.hpp"
#include "foundation/logging.hpp"
#include "widgets/life_cycle.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace tarvix::shell::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A test with an app logger writing into a folder of its own; logText()
// flushes and reads back everything it wrote.
struct LogDirTest : ::testing::Test {
  explicit LogDirTest(const std::string& name)
      : dir(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {}
  void SetUp() override {
    fs::create_directories(dir);
    logger = std::make_unique<foundation::AppLogger>([this] { return krav::Result<std::string>(dir.string()); });
  }
  void TearDown() override {
    logger.reset();
    fs::remove_all(dir);
  }
  std::string logText() {
    logger->flush().wait();
    std::string all;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  fs::path dir;
  std::unique_ptr<foundation::AppLogger> logger;
};

// The one application of the whole program, a widgets one: the tray's menu
// needs it, and every other case (GUI or not) runs under it too, so the
// cases run in one process in any order.
inline void ensureApplication() {
  static int argc = 1;
  static char name[] = "tarvix_shell_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QApplication(argc, argv);
}

// Turns the event loop until the condition holds; false after the bound.
// The loop sleeps between events (processEvents with a time limit never
// waits: it would spin); the tick wakes it for what changes without an
// event of this thread.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  QTimer tick;
  tick.start(5);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

template <class T>
std::optional<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds bound = 20s) {
  auto out = std::make_shared<std::optional<T>>();
  [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<void> {
    *o = co_await std::move(t);
  }(std::move(task), out);
  pumpUntil([&] { return out->has_value(); }, bound);
  return std::move(*out);
}

inline fs::path testDir(const std::string& what) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path p = fs::temp_directory_path() /
               ("tarvix-" + what + "-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms(0755));
}

// The release steps of one view, as they run, while this lives ("base" last).
struct ReleaseSteps {
  explicit ReleaseSteps(std::string view) : view(std::move(view)) {
    widgets::ViewLifeCycle::setRecorder([this](std::string_view v, std::string_view part) {
      if (v == this->view) parts.emplace_back(part);
    });
  }
  ~ReleaseSteps() { widgets::ViewLifeCycle::setRecorder({}); }
  ReleaseSteps(const ReleaseSteps&) = delete;
  ReleaseSteps& operator=(const ReleaseSteps&) = delete;
  std::string view;
  std::vector<std::string> parts;
};

// Sets an environment variable for the test's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tarvix::shell::testing
