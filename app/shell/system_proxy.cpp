/*
 * Turns the app's proxy state into desktop settings by running the desktop's own command-line
 * tools, and undoes them again. SystemProxyHost listens for state changes and starts
 * applySystemProxy, which asks SystemProxyControl to set or stop; the control runs the calls one
 * after another on a worker, where DesktopProxyPlatform does the blocking work. A record file ties
 * start and stop together: it holds the values found before the first start and those the app
 * applied, and a stop restores only keys that still read as applied. The record is saved before
 * the settings are written and removed only after they are restored.
 */
#include "shell/system_proxy.hpp"

#include "foundation/logging.hpp"
#include "profiles/worker.hpp"
#include "state/profile_providers.hpp"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace tarvix::shell {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Taking unsigned char keeps the bytes of non-ASCII text above 0x7f from turning negative and
// passing for control characters.
bool hasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// "192.168.*" → {"192.168.0.0/16"}; "172.2*" → the blocks of 172.2, 172.20–29
// and 172.200–255. Empty when the entry is not a numeric wildcard.
std::vector<std::string> numericWildcardBlocks(const std::string& entry) {
  if (entry.size() < 2 || entry.back() != '*') return {};
  std::string head = entry.substr(0, entry.size() - 1);
  std::vector<int> octets;
  std::string partial;
  std::size_t start = 0;
  // Parts followed by a dot must be whole octets; what is left after the last dot is the partial
  // one. "172.2*" gives octets {172} and partial "2", "192.168.*" gives {192, 168} and an empty
  // partial.
  for (;;) {
    auto dot = head.find('.', start);
    std::string part = head.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      partial = part;
      break;
    }
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return {};
    int v = std::stoi(part);
    if (v > 255) return {};
    octets.push_back(v);
    start = dot + 1;
  }
  // At least one whole octet is needed, so "10*" yields no blocks and convert passes it on as it
  // stands.
  if (octets.empty() || octets.size() > 3 || partial.size() > 2 ||
      !std::all_of(partial.begin(), partial.end(), ::isdigit))
    return {};
  std::string prefix;
  for (int o : octets) prefix += std::to_string(o) + ".";
  auto block = [&](int first, int bits) {
    std::string text = prefix + std::to_string(first);
    for (std::size_t i = octets.size() + 1; i < 4; ++i) text += ".0";
    return text + "/" + std::to_string(int(octets.size()) * 8 + bits);
  };
  if (partial.empty()) {
    std::string text = prefix.substr(0, prefix.size() - 1);
    for (std::size_t i = octets.size(); i < 4; ++i) text += ".0";
    return {text + "/" + std::to_string(octets.size() * 8)};
  }
  // The octet values whose decimal text starts with `partial`, as
  // aligned blocks of the octet.
  std::vector<bool> in(256, false);
  for (int v = 0; v < 256; ++v) in[v] = std::to_string(v).rfind(partial, 0) == 0;
  std::vector<std::string> out;
  // Each block doubles while its start stays aligned to the new size and the values in it all
  // match. For partial "2" the blocks start at 2 (size 1), 20 and 24 (size 4), 28 (2), 200 (8),
  // 208 (16) and 224 (32). A doubling takes one bit off the prefix, so after one whole octet 20
  // becomes /14.
  for (int v = 0; v < 256;) {
    if (!in[v]) {
      ++v;
      continue;
    }
    int size = 1;
    while (v % (size * 2) == 0 && v + size * 2 <= 256 &&
           std::all_of(in.begin() + v, in.begin() + v + size * 2, [](bool b) { return b; }))
      size *= 2;
    int bits = 8;
    for (int s = size; s > 1; s /= 2) --bits;
    out.push_back(block(v, bits));
    v += size;
  }
  return out;
}

// Keeps the order of the list and drops repeats, including blocks that two entries have in common.
std::vector<std::string> convert(const std::vector<std::string>& bypass, bool kde) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  for (const auto& raw : bypass) {
    std::string e = raw;
    // For an entry of spaces alone find_first_not_of returns npos, so the erase empties it and the
    // check below drops it.
    e.erase(0, e.find_first_not_of(' '));
    while (!e.empty() && e.back() == ' ') e.pop_back();
    if (e.empty() || hasControl(e) || e == "<local>") continue;
    if (kde && e.find(',') != std::string::npos) continue;  // KDE's list separator
    if (auto blocks = numericWildcardBlocks(e); !blocks.empty()) {
      for (auto& b : blocks) add(b);
      continue;
    }
    if (kde && e.rfind("*.", 0) == 0) {
      add(e.substr(1));
      continue;
    }
    add(e);
  }
  return out;
}

// What each desktop's keys hold while the app's proxy is set.
struct KeySpec {
  std::string key;
  std::function<std::string(int port, const std::vector<std::string>& bypass)> value;
};

// The order of this list is the order of writing, since write walks it and not the sorted map.
// Hosts are quoted GVariant strings, ports bare numbers.
std::vector<KeySpec> gnomeKeys() {
  auto host = [](int, const std::vector<std::string>&) { return gvariantString(kLoopback); };
  auto port = [](int p, const std::vector<std::string>&) { return std::to_string(p); };
  return {{"http host", host},
          {"http port", port},
          {"https host", host},
          {"https port", port},
          {"socks host", host},
          {"socks port", port},
          {"ignore-hosts",
           [](int, const std::vector<std::string>& b) { return gvariantStringArray(bypassForGnome(b)); }},
          // Last: other programs switch over once the addresses are in place.
          {"mode", [](int, const std::vector<std::string>&) { return gvariantString("manual"); }}};
}

std::vector<KeySpec> kdeKeys() {
  auto proxy = [](const char* scheme) {
    return [scheme](int p, const std::vector<std::string>&) {
      return std::string(scheme) + "://" + kLoopback + " " + std::to_string(p);
    };
  };
  // ProxyType stands last for the same reason as GNOME's mode.
  return {{"httpProxy", proxy("http")},
          {"httpsProxy", proxy("http")},
          {"socksProxy", proxy("socks")},
          {"NoProxyFor",
           [](int, const std::vector<std::string>& b) {
             std::string joined;
             for (const auto& e : bypassForKde(b)) joined += (joined.empty() ? "" : ",") + e;
             return joined;
           }},
          {"ReversedException", [](int, const std::vector<std::string>&) { return std::string("false"); }},
          {"ProxyType", [](int, const std::vector<std::string>&) { return std::string("1"); }}};
}

// "http host" → the schema org.gnome.system.proxy.http, key host.
std::pair<std::string, std::string> gnomeSchemaKey(const std::string& key) {
  auto space = key.find(' ');
  if (space == std::string::npos) return {"org.gnome.system.proxy", key};
  return {"org.gnome.system.proxy." + key.substr(0, space), key.substr(space + 1)};
}

// The tools end their output with a line break; left in, the mode read back would differ from the
// one wanted and startProxy would report a failure.
std::string withoutLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

QJsonObject toJson(const DesktopProxyPlatform::Values& v) {
  QJsonObject o;
  for (const auto& [k, text] : v) o.insert(QString::fromStdString(k), QString::fromStdString(text));
  return o;
}

DesktopProxyPlatform::Values fromJson(const QJsonObject& o) {
  DesktopProxyPlatform::Values v;
  for (auto it = o.begin(); it != o.end(); ++it) v[it.key().toStdString()] = it.value().toString().toStdString();
  return v;
}

struct Record {
  DesktopProxyPlatform::Values previous;
  DesktopProxyPlatform::Values applied;
};

// A missing, unreadable or malformed file gives no record: a start then takes the current settings
// as the previous ones, and a stop has nothing to undo.
std::optional<Record> loadRecord(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  auto doc = QJsonDocument::fromJson(f.read(1 << 20));
  if (!doc.isObject()) return std::nullopt;
  auto o = doc.object();
  return Record{fromJson(o.value("previous").toObject()), fromJson(o.value("applied").toObject())};
}

krav::Status saveRecord(const std::string& path, const std::string& desktop, const Record& r) {
  // QSaveFile writes to a temporary file and replaces the old one at commit, so an interrupted
  // save leaves the earlier record whole.
  QSaveFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::WriteOnly))
    return krav::Error::New("cannot write " + path + ": " + f.errorString().toStdString());
  QJsonObject o{{"desktop", QString::fromStdString(desktop)},
                {"previous", toJson(r.previous)},
                {"applied", toJson(r.applied)}};
  f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
  if (!f.commit()) return krav::Error::New("cannot write " + path + ": " + f.errorString().toStdString());
  return {};
}

}  // namespace

Desktop detectDesktop(const std::string& currentDesktop) {
  // Upper-cased and searched as a substring, so "kde" and a list such as "X:KDE" match; an empty
  // name falls to GNOME.
  std::string upper = currentDesktop;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  return upper.find("KDE") != std::string::npos ? Desktop::kde : Desktop::gnome;
}

std::vector<std::string> bypassForGnome(const std::vector<std::string>& bypass) { return convert(bypass, false); }
std::vector<std::string> bypassForKde(const std::vector<std::string>& bypass) { return convert(bypass, true); }

std::string gvariantString(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote or backslash would otherwise end or alter the literal: it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string gvariantStringArray(const std::vector<std::string>& items) {
  // A bare [] carries no element type in GVariant text, so the empty array names its type.
  if (items.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + gvariantString(items[i]);
  return out + "]";
}

ToolFn DesktopProxyPlatform::defaultTool() {
  return [](const std::vector<std::string>& argv) { return foundation::runTool(argv); };
}

DesktopProxyPlatform::DesktopProxyPlatform(std::string recordPath, Desktop desktop, ToolFn tool)
    : recordPath_(std::move(recordPath)), desktop_(desktop), tool_(std::move(tool)) {}

krav::Result<DesktopProxyPlatform::Values> DesktopProxyPlatform::read(const std::vector<std::string>& keys) {
  Values out;
  for (const auto& key : keys) {
    std::vector<std::string> argv;
    if (desktop_ == Desktop::gnome) {
      auto [schema, k] = gnomeSchemaKey(key);
      argv = {"gsettings", "get", schema, k};
    } else {
      argv = {"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key};
    }
    auto run = tool_(argv);
    if (!run.ok()) return krav::Error::New(run.failure(argv[0]));
    out[key] = withoutLineEnd(run.out);
  }
  return out;
}

// Keys missing from values are skipped, which lets a stop restore just some of them. The first
// failing tool ends the run, with the keys before it already written.
krav::Status DesktopProxyPlatform::write(const Values& values) {
  auto order = desktop_ == Desktop::gnome ? gnomeKeys() : kdeKeys();
  for (const auto& spec : order) {
    auto it = values.find(spec.key);
    if (it == values.end()) continue;
    std::vector<std::string> argv;
    if (desktop_ == Desktop::gnome) {
      auto [schema, k] = gnomeSchemaKey(spec.key);
      argv = {"gsettings", "set", schema, k, it->second};
    } else if (it->second.empty()) {
      // kreadconfig5 prints nothing for an unset key, so an empty value is restored by deleting
      // the key.
      argv = {"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", spec.key, "--delete"};
    } else {
      argv = {"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", spec.key, it->second};
    }
    auto run = tool_(argv);
    if (!run.ok()) return krav::Error::New(run.failure(argv[0]));
  }
  return {};
}

void DesktopProxyPlatform::notifyDesktop() {
  if (desktop_ != Desktop::kde) return;
  // Running KIO programs re-read kioslaverc; without a session bus they
  // read it at their next start.
  (void)tool_({"dbus-send", "--type=signal", "/KIO/Scheduler", "org.kde.KIO.Scheduler.reparseSlaveConfiguration",
               "string:"});
}

krav::Result<bool> DesktopProxyPlatform::startProxy(int port, const std::vector<std::string>& bypass) {
  if (desktop_ == Desktop::gnome) {
    const char* backend = std::getenv("GSETTINGS_BACKEND");
    if (backend && std::string(backend) == "memory")
      return krav::Error::New("GSettings uses its memory backend (GSETTINGS_BACKEND=memory): other programs would "
                              "never see the setting");
  }
  auto specs = desktop_ == Desktop::gnome ? gnomeKeys() : kdeKeys();
  std::vector<std::string> keys;
  Values wanted;
  for (const auto& s : specs) {
    keys.push_back(s.key);
    wanted[s.key] = s.value(port, bypass);
  }
  auto record = loadRecord(recordPath_);
  // An existing record keeps its previous values. When the port moves from 7890 to 7891 while the
  // proxy is on, the desktop already holds the app's own settings, and reading them again would
  // lose the user's.
  if (!record) {
    auto before = read(keys);
    if (!before) return before.error();
    record = Record{*before, {}};
  }
  // Recorded before the change: an app that dies half-way still knows
  // what to undo.
  record->applied = wanted;
  const std::string desktopName = desktop_ == Desktop::gnome ? "gnome" : "kde";
  if (auto st = saveRecord(recordPath_, desktopName, *record); !st) return st.error();
  if (auto st = write(wanted); !st) return st.error();
  notifyDesktop();
  // As the desktop stores them: the stop compares against these.
  auto now = read(keys);
  if (!now) return now.error();
  const std::string modeKey = desktop_ == Desktop::gnome ? "mode" : "ProxyType";
  // A tool can report success though the value did not take, so the mode is compared with what was
  // asked. On this error the record stays, and a later stop can undo the keys that did change.
  if ((*now)[modeKey] != wanted[modeKey])
    return krav::Error::New("the desktop did not keep the proxy setting (" + modeKey + " reads " + (*now)[modeKey] +
                            ")");
  record->applied = *now;
  if (auto st = saveRecord(recordPath_, desktopName, *record); !st) return st.error();
  return true;
}

krav::Result<bool> DesktopProxyPlatform::stopProxy() {
  auto record = loadRecord(recordPath_);
  if (!record) return true;  // nothing of ours is set
  std::vector<std::string> keys;
  for (const auto& [k, v] : record->applied) keys.push_back(k);
  // A start cut off half-way left wanted as the applied values; keys it did not reach read
  // differently, unless they already held the wanted value, and are left alone below.
  auto now = read(keys);
  if (!now) return now.error();
  Values restore;
  for (const auto& [k, applied] : record->applied) {
    // A key changed since we set it is the user's: left alone.
    if ((*now)[k] != applied) continue;
    auto prev = record->previous.find(k);
    if (prev != record->previous.end()) restore[k] = prev->second;
  }
  // The user may have switched the mode off and on again to their own
  // proxy: only our own mode is reverted.
  if (auto st = write(restore); !st) return st.error();
  notifyDesktop();
  // Removed last: a failed read or write returns earlier and keeps the record, so the next stop
  // can try again.
  QFile::remove(QString::fromStdString(recordPath_));
  return true;
}

SystemProxyControl::SystemProxyControl(ProxyPlatform& platform, state::Scheduler& scheduler)
    : platform_(platform), scheduler_(scheduler) {
  // Completed at once so that the first call has nothing to wait for.
  tail_.complete(true);
}

SystemProxyControl::~SystemProxyControl() = default;

QCoro::Task<krav::Result<bool>> SystemProxyControl::queued(std::function<krav::Result<bool>()> work, bool closing) {
  // Taking the old tail and leaving a new one before any wait fixes this call's place in the
  // chain.
  core::Completion<bool> previous = tail_;
  core::Completion<bool> mine;
  tail_ = mine;
  if (*closed_) {
    mine.complete(true);
    co_return false;
  }
  // Set before the wait, so calls made while the exit's stop is pending are refused, while those
  // queued earlier still run ahead of it.
  if (closing) *closed_ = true;
  // The scheduler and the platform are used after this wait, so the control and its platform must
  // outlive the calls still queued.
  co_await previous;
  auto result = co_await profiles::onWorker<krav::Result<bool>>(scheduler_, std::move(work));
  // Completed for a failed result as well, so one error does not hold up the calls behind it.
  mine.complete(true);
  co_return result;
}

QCoro::Task<krav::Result<bool>> SystemProxyControl::setProxy(std::int64_t port, std::vector<std::string> bypass) {
  // Refused before joining the chain; the check also makes the narrowing to int below lossless.
  if (port < 1 || port > 65535) co_return false;
  ProxyPlatform* platform = &platform_;
  std::function<krav::Result<bool>()> work = [platform, p = int(port), b = std::move(bypass)] {
    return platform->startProxy(p, b);
  };
  auto r = co_await queued(std::move(work), false);
  co_return r;
}

QCoro::Task<krav::Result<bool>> SystemProxyControl::stopProxy() {
  ProxyPlatform* platform = &platform_;
  std::function<krav::Result<bool>()> work = [platform] { return platform->stopProxy(); };
  auto r = co_await queued(std::move(work), false);
  co_return r;
}

QCoro::Task<krav::Result<bool>> SystemProxyControl::stopProxyForExit() {
  ProxyPlatform* platform = &platform_;
  std::function<krav::Result<bool>()> work = [platform] { return platform->stopProxy(); };
  auto r = co_await queued(std::move(work), true);
  co_return r;
}

namespace {

QCoro::Task<void> applySystemProxy(SystemProxyControl& control, foundation::AppLogger& logger,
                                   foundation::ProxyState next, core::Completion<bool> done) {
  // A running proxy with the switch off counts as a stop, as does the switch on without a running
  // proxy.
  const bool enable = next.isStart && next.systemProxy;
  krav::Result<bool> answer = false;
  if (enable) {
    answer = co_await control.setProxy(next.port, next.bassDomain);
  } else {
    answer = co_await control.stopProxy();
  }
  if (!answer) {
    logger.error("[proxy] update system proxy failed", answer.error().Message());
  } else if (!*answer && !control.closed()) {
    // A false answer without an error is a refusal, such as port 0. Once the control is closed
    // refusals are expected and not logged.
    logger.warn(std::string("[proxy] update system proxy failed enable=") + (enable ? "true" : "false") +
                " port=" + std::to_string(next.port));
  }
  done.complete(true);
}

}  // namespace

SystemProxyHost::SystemProxyHost(state::Container& container, SystemProxyControl& control,
                                 foundation::AppLogger& logger)
    : control_(control), logger_(logger) {
  last_.complete(true);
  sub_ = container.listen(
      state::proxyStateProvider,
      state::Listener<foundation::ProxyState>(
          [this](const std::optional<foundation::ProxyState>& prev, const foundation::ProxyState& next) {
            // Equal states are skipped to spare the tool runs; the first call has no previous
            // state and goes through.
            if (prev && *prev == next) return;
            onChange(next);
          }),
      true);
  // An update under way runs to its end in the control's chain.
  life_.addListener("proxyState", [this] { sub_ = {}; });
}

SystemProxyHost::~SystemProxyHost() {
  life_.release();
  *alive_ = false;
}

void SystemProxyHost::onChange(const foundation::ProxyState& next) {
  core::Completion<bool> done;
  // Only the newest completion is kept. The control works in call order, so when this one
  // completes the earlier updates have been applied too.
  last_ = done;
  // The detached update holds references to the control and the logger, so both must outlive it
  // even if the host is gone.
  core::detach(applySystemProxy(control_, logger_, next, done));
}

}  // namespace tarvix::shell
