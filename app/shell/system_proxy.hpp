// System proxy switching: the desktop's proxy setting points at the core's
// mixed port while the proxy runs with the switch on, and nowhere else.
// GNOME through gsettings (org.gnome.system.proxy), KDE through
// kwriteconfig5 on kioslaverc and KIO's reparse signal. What the app set,
// and what stood there before, is recorded in the home folder, so a stop
// undoes only the app's own change and leaves a proxy the user set alone.
#pragma once

#include "common/result.hpp"
#include "core/coro.hpp"
#include "foundation/outside_tool.hpp"
#include "foundation/state.hpp"
#include "state/state.hpp"
#include "widgets/life_cycle.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvix::foundation {
class AppLogger;
}

namespace tarvix::shell {

enum class Desktop { gnome, kde };
// KDE when XDG_CURRENT_DESKTOP names it, GNOME's settings otherwise.
Desktop detectDesktop(const std::string& currentDesktop);

// The bypass list as each desktop reads it: "<local>" has no counterpart;
// numeric wildcards ("192.168.*", "172.2*") become network blocks; KDE
// takes "*.example.com" as ".example.com". Entries with control characters
// are dropped.
std::vector<std::string> bypassForGnome(const std::vector<std::string>& bypass);
std::vector<std::string> bypassForKde(const std::vector<std::string>& bypass);

// GVariant text of a string and of a string array, escaped.
std::string gvariantString(const std::string& s);
std::string gvariantStringArray(const std::vector<std::string>& items);

using foundation::ToolRun;
using ToolFn = std::function<ToolRun(const std::vector<std::string>&)>;

// The platform's proxy channel: what StartProxy and StopProxy do here.
// Blocking; called off the interface thread, one call at a time.
class ProxyPlatform {
 public:
  virtual ~ProxyPlatform() = default;
  virtual krav::Result<bool> startProxy(int port, const std::vector<std::string>& bypass) = 0;
  virtual krav::Result<bool> stopProxy() = 0;
};

class DesktopProxyPlatform final : public ProxyPlatform {
 public:
  // recordPath: the file holding what the app set (in the home folder).
  DesktopProxyPlatform(std::string recordPath, Desktop desktop, ToolFn tool = defaultTool());
  krav::Result<bool> startProxy(int port, const std::vector<std::string>& bypass) override;
  krav::Result<bool> stopProxy() override;

  static ToolFn defaultTool();
  using Values = std::map<std::string, std::string>;

 private:
  krav::Result<Values> read(const std::vector<std::string>& keys);
  krav::Status write(const Values& values);
  void notifyDesktop();

  std::string recordPath_;
  Desktop desktop_;
  ToolFn tool_;
};

// The app's system-proxy service. Every call joins one chain, so calls
// reach the desktop in the order they were made; the exit's stop closes
// the chain: nothing queued after it runs.
class SystemProxyControl {
 public:
  SystemProxyControl(ProxyPlatform& platform, state::Scheduler& scheduler);
  ~SystemProxyControl();
  // A port outside 1..65535 answers false at once.
  QCoro::Task<krav::Result<bool>> setProxy(std::int64_t port, std::vector<std::string> bypass);
  QCoro::Task<krav::Result<bool>> stopProxy();
  QCoro::Task<krav::Result<bool>> stopProxyForExit();
  bool closed() const { return *closed_; }

 private:
  QCoro::Task<krav::Result<bool>> queued(std::function<krav::Result<bool>()> work, bool closing);

  ProxyPlatform& platform_;
  state::Scheduler& scheduler_;
  core::Completion<bool> tail_;
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
};

// Keeps the desktop in step with the app's ProxyState: fires at once at
// creation (a stop, since the proxy never runs then), then on each change.
class SystemProxyHost {
 public:
  SystemProxyHost(state::Container& container, SystemProxyControl& control, foundation::AppLogger& logger);
  ~SystemProxyHost();
  // Completes once every change seen so far has been applied (tests).
  core::Completion<bool> settled() const { return last_; }

 private:
  void onChange(const foundation::ProxyState& next);

  SystemProxyControl& control_;
  foundation::AppLogger& logger_;
  state::ProviderSubscription sub_;
  core::Completion<bool> last_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  widgets::ViewLifeCycle life_{"SystemProxyHost"};
};

}  // namespace tarvix::shell
