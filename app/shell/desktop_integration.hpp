// The app's entries in the desktop: the launcher that handles the two URL
// protocols (XDG applications folder, default in mimeapps.list) and the
// autostart entry of launch at login.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarvix::shell {

inline constexpr std::string_view kDesktopFileName = "Tessarvind.desktop";
inline constexpr std::string_view kEntryGroup = "Desktop Entry";
// In the order they are registered.
inline const std::vector<std::string> kUrlSchemes = {"vorta", "vortayuld"};

// XDG_DATA_HOME and XDG_CONFIG_HOME with their defaults under HOME.
struct XdgFolders {
  std::string dataHome;
  std::string configHome;
  static XdgFolders fromEnvironment();
};

// The running program's full path.
std::string runningExecutable();

// The path the launcher names. GLib checks an Exec program before it undoes
// "%%" and drops a lone "%" when it launches, so a path with "%" cannot be
// named for it either way: such a path is reached through a link
// <linkDir>/Tessarvind, made or replaced here.
krav::Result<std::string> launcherExecutable(const std::string& executable, const std::string& linkDir);

// Makes the launcher in <data>/applications name the executable and the
// scheme among its MimeTypes, and our launcher the scheme's default in
// <config>/mimeapps.list. Other keys and lines of both files stay.
::krav::Status registerUrlScheme(std::string_view scheme, const std::string& executable, const XdgFolders& xdg);

// The autostart entry <config>/autostart/Tessarvind.desktop.
class LaunchAtLogin {
 public:
  LaunchAtLogin(std::string name, std::string command, XdgFolders xdg);

  std::string entryPath() const;
  // The entry runs this command and the user has not disabled it (Hidden
  // or X-GNOME-Autostart-enabled=false).
  bool isEnabled() const;
  ::krav::Status enable();
  ::krav::Status disable();
  // Makes the entry match `wanted`; nothing is written when it does.
  ::krav::Status apply(bool wanted);

 private:
  std::string name_;
  std::string command_;
  XdgFolders xdg_;
};

}  // namespace tarvix::shell
