// The hotkey host on the running Qt platform over a container of its own,
// for the Xvfb test: every standard-input line replaces the bindings
// ("action usage mods;…", usage "-" for none, mods comma-separated or
// "-"), every action prints the state it changed.
//   hotkey_probe LOGS_FOLDER
#include "shell/hotkeys.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>
#include <QtGui/QGuiApplication>

#include <cstdio>
#include <iostream>
#include <string>

using namespace tarvix;

namespace {

// Turns one input line into bindings: "start 0x7000E control" gives the action start with key
// 458766 and one modifier. An entry without exactly three fields or with an unknown action is left
// out and the rest still count, so an empty line gives an empty list, which clears the bindings.
std::vector<foundation::HotKeyAction> parseBindings(const QString& line) {
  std::vector<foundation::HotKeyAction> out;
  for (const QString& entry : line.split(';', Qt::SkipEmptyParts)) {
    QStringList parts = entry.trimmed().split(' ', Qt::SkipEmptyParts);
    if (parts.size() != 3) continue;
    foundation::HotKeyAction a;
    auto action = foundation::enumFromName<foundation::HotAction>(parts[0].toStdString());
    if (!action) continue;
    a.action = *action;
    // Base 0 reads the number by its prefix, so hex with 0x and plain decimal both work; "-"
    // leaves the key unset.
    if (parts[1] != "-") a.key = parts[1].toLongLong(nullptr, 0);
    // An unknown modifier name is skipped, but the binding itself stays.
    if (parts[2] != "-")
      for (const QString& m : parts[2].split(','))
        if (auto mod = foundation::enumFromName<foundation::KeyboardModifier>(m.toStdString())) a.modifiers.insert(*mod);
    out.push_back(a);
  }
  return out;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Standard output into a pipe is block-buffered, so without the flush a reader waiting for this
  // line would not get it.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) return 2;
  std::string logs = argv[1];
  foundation::AppLogger logger([logs] { return krav::Result<std::string>(logs); });
  state::Container c;
  shell::HotkeyActions actions{
      .updateStatus = [&c](bool start) {
        // The run time is set here as a real start or stop would set it, so the next press of the
        // start key sees the changed state.
        c.notifier(state::runTimeProvider).setState(start ? std::optional<std::int64_t>(1) : std::nullopt);
        say(std::string("start=") + (start ? "true" : "false"));
      },
      .toggleVisibility = [] { say("view"); }};
  auto plugin = shell::makePlatformHotkeyPlugin();
  shell::HotkeyHost host(c, *plugin, actions, logger);
  auto patch = c.listen(state::patchVortaConfigProvider, state::Listener<foundation::VortaConfig>(
      [](const auto&, const foundation::VortaConfig& p) {
        say("mode=" + std::string(foundation::enumName(p.mode)) + " tun=" + (p.tun.enable ? "true" : "false"));
      }));
  auto network = c.listen(state::networkSettingProvider, state::Listener<foundation::NetworkProps>(
      [](const auto&, const foundation::NetworkProps& n) {
        say(std::string("systemProxy=") + (n.systemProxy ? "true" : "false"));
      }));
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    std::string line;
    // End of input ends the probe: the log is flushed first, then the event loop quits.
    if (!std::getline(std::cin, line)) {
      logger.flush().wait();
      app.quit();
      return;
    }
    c.notifier(state::hotKeyActionsProvider).setState(parseBindings(QString::fromStdString(line)));
    // Flushed before the reply, so whoever reads "registered" can already look for failure lines
    // in the log. The number counts the host's registration passes, not the bindings.
    logger.flush().wait();
    say("registered " + std::to_string(host.passes()));
  });
  // Printed once the host, the listeners and the input notifier exist.
  say("ready");
  return app.exec();
}
