/*
 * Registers the program with the desktop by editing small key files under the user's data and
 * config folders. Each change reads the present file, sets only the keys it needs and writes the
 * whole file back, so other entries survive. URL scheme registration touches two files in turn,
 * the launcher and then the default handler list. Launch at login is judged from the autostart
 * file itself on each query, with no cached state, so edits made elsewhere are noticed.
 */
#include "shell/desktop_integration.hpp"

#include "foundation/helpers.hpp"
#include "shell/desktop_entry.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tarvix::shell {

namespace fs = std::filesystem;

XdgFolders XdgFolders::fromEnvironment() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    // A relative or empty value counts as unset, so the default under HOME is used.
    return v && *v == '/' ? std::string(v) : std::string();
  };
  std::string home = env("HOME");
  XdgFolders x;
  x.dataHome = env("XDG_DATA_HOME");
  if (x.dataHome.empty()) x.dataHome = (fs::path(home) / ".local" / "share").string();
  x.configHome = env("XDG_CONFIG_HOME");
  if (x.configHome.empty()) x.configHome = (fs::path(home) / ".config").string();
  return x;
}

std::string runningExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

namespace {
DesktopFile readDesktopFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty one, which lets the callers build a new entry
  // with the same set() calls.
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DesktopFile::parse(text);
}

::krav::Status writeDesktopFile(const fs::path& path, const DesktopFile& f) {
  return foundation::writeFileCreating(path.string(), f.text());
}

// "a;b;" as a list and back.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(';', start);
    if (end == std::string_view::npos) end = s.size();
    // Empty pieces are dropped: "a;;b" gives a and b, and joinList() writes them as "a;b;".
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}
std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + ";";
  return out;
}
}  // namespace

krav::Result<std::string> launcherExecutable(const std::string& executable, const std::string& linkDir) {
  // Without a "%" the path is used directly, and neither folder nor link is made.
  if (executable.find('%') == std::string::npos) return executable;
  std::error_code ec;
  fs::create_directories(linkDir, ec);
  if (ec) return krav::errorf("cannot create {}: {}", linkDir, ec.message());
  fs::path link = fs::path(linkDir) / "Tessarvind";
  fs::path temp = link;
  temp += ".tmp-" + foundation::uniqueId();
  // create_symlink() fails on an existing name, so the link is made under a unique temporary name
  // and renamed over the old one. The final name then never goes missing during a replacement.
  fs::create_symlink(executable, temp, ec);
  if (!ec) fs::rename(temp, link, ec);
  if (ec) {
    // A separate error code keeps the cleanup from overwriting the failure reported below.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return krav::errorf("cannot link {} to {}: {}", link.string(), executable, ec.message());
  }
  return link.string();
}

::krav::Status registerUrlScheme(std::string_view scheme, const std::string& executable, const XdgFolders& xdg) {
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  fs::path launcher = fs::path(xdg.dataHome) / "applications" / kDesktopFileName;
  DesktopFile entry = readDesktopFile(launcher);
  entry.set(kEntryGroup, "Type", "Application");
  entry.set(kEntryGroup, "Name", "Tessarvind");
  entry.set(kEntryGroup, "Exec", execLine(executable, "%u"));
  entry.set(kEntryGroup, "Terminal", "false");
  // Categories is only a default; a value already in the file wins.
  if (!entry.value(kEntryGroup, "Categories")) entry.set(kEntryGroup, "Categories", "Network;");
  // The list is extended, not replaced, so registering "vortayuld" after "vorta" leaves both
  // handlers in MimeType.
  auto types = splitList(entry.value(kEntryGroup, "MimeType").value_or(""));
  if (std::find(types.begin(), types.end(), mime) == types.end()) types.push_back(mime);
  entry.set(kEntryGroup, "MimeType", joinList(types));
  // The launcher is written first; if that fails, the default is not pointed at it.
  if (auto st = writeDesktopFile(launcher, entry); !st) return st;

  fs::path mimeapps = fs::path(xdg.configHome) / "mimeapps.list";
  DesktopFile defaults = readDesktopFile(mimeapps);
  if (defaults.value("Default Applications", mime) == std::string(kDesktopFileName) + ";") return {};
  defaults.set("Default Applications", mime, std::string(kDesktopFileName) + ";");
  return writeDesktopFile(mimeapps, defaults);
}

LaunchAtLogin::LaunchAtLogin(std::string name, std::string command, XdgFolders xdg)
    : name_(std::move(name)), command_(std::move(command)), xdg_(std::move(xdg)) {}

std::string LaunchAtLogin::entryPath() const {
  return (fs::path(xdg_.configHome) / "autostart" / kDesktopFileName).string();
}

bool LaunchAtLogin::isEnabled() const {
  std::error_code ec;
  if (!fs::is_regular_file(entryPath(), ec)) return false;
  DesktopFile f = readDesktopFile(entryPath());
  auto exec = f.value(kEntryGroup, "Exec");
  if (!exec) return false;
  auto args = execArguments(*exec);
  // The entry must run exactly this command with no arguments. One naming another path counts as
  // disabled, so apply(true) rewrites it.
  if (!args || args->size() != 1 || (*args)[0] != command_) return false;
  if (f.value(kEntryGroup, "Hidden") == "true") return false;
  if (f.value(kEntryGroup, "X-GNOME-Autostart-enabled") == "false") return false;
  return true;
}

::krav::Status LaunchAtLogin::enable() {
  DesktopFile f = readDesktopFile(entryPath());
  f.set(kEntryGroup, "Type", "Application");
  f.set(kEntryGroup, "Name", name_);
  f.set(kEntryGroup, "Exec", execLine(command_));
  f.set(kEntryGroup, "Terminal", "false");
  // isEnabled() checks both Hidden and the GNOME key, so enabling has to clear one and set the
  // other.
  f.remove(kEntryGroup, "Hidden");
  f.set(kEntryGroup, "X-GNOME-Autostart-enabled", "true");
  return writeDesktopFile(entryPath(), f);
}

::krav::Status LaunchAtLogin::disable() {
  std::error_code ec;
  // A file that is already gone is no error for remove(), so disabling twice succeeds.
  fs::remove(entryPath(), ec);
  if (ec) return krav::errorf("cannot remove {}: {}", entryPath(), ec.message());
  return {};
}

::krav::Status LaunchAtLogin::apply(bool wanted) {
  if (wanted == isEnabled()) return {};
  return wanted ? enable() : disable();
}

}  // namespace tarvix::shell
