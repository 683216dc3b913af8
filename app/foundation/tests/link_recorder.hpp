// The link recorder for tests (link_recorder.sh does the work): the test's
// own XDG folders under a temporary directory, with a default browser for
// https, http and tg that appends each URL to a file. While a LinkRecorder
// lives, the process environment points xdg-open there; the destructor
// puts the old values back. One at a time per process.
#pragma once

#include "foundation/outside_tool.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QTemporaryDir>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef TARVIX_SOURCE_DIR
#error "the link recorder finds its script through TARVIX_SOURCE_DIR"
#endif

namespace tarvix::foundation::testing {

class LinkRecorder {
 public:
  // withHandler false: the same folders without any handler, so xdg-open
  // has nothing to open a link with.
  explicit LinkRecorder(bool withHandler = true) {
    std::vector<std::string> argv{"sh", TARVIX_SOURCE_DIR "/app/foundation/tests/link_recorder.sh"};
    if (!withHandler) argv.emplace_back("--no-handler");
    argv.push_back(dir_.path().toStdString());
    ToolRun run = runTool(argv);
    if (!run.ok()) {
      failure_ = run.failure("link_recorder.sh");
      return;
    }
    // "export NAME=value" lines.
    std::size_t at = 0;
    while (at < run.out.size()) {
      std::size_t end = run.out.find('\n', at);
      if (end == std::string::npos) end = run.out.size();
      std::string line = run.out.substr(at, end - at);
      at = end + 1;
      const std::string prefix = "export ";
      auto eq = line.find('=');
      if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
      set(line.substr(prefix.size(), eq - prefix.size()), line.substr(eq + 1));
    }
  }
  ~LinkRecorder() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        qputenv(name.c_str(), *old);
      } else {
        qunsetenv(name.c_str());
      }
    }
  }
  LinkRecorder(const LinkRecorder&) = delete;
  LinkRecorder& operator=(const LinkRecorder&) = delete;

  // Empty when the recorder is in place, else why not.
  const std::string& failure() const { return failure_; }
  // The URLs the handler was given, in order.
  std::vector<std::string> links() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.filePath(QStringLiteral("links.txt")).toStdString());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      saved_[name] = qEnvironmentVariableIsSet(name.c_str()) ? std::optional(qgetenv(name.c_str())) : std::nullopt;
    }
    qputenv(name.c_str(), QByteArray::fromStdString(value));
  }

  QTemporaryDir dir_;
  std::string failure_;
  std::map<std::string, std::optional<QByteArray>> saved_;
};

}  // namespace tarvix::foundation::testing
