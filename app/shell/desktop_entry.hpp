// Desktop entry files (the XDG launchers, autostart entries and
// mimeapps.list): read as lines, changed key by key, written back with every
// other line, comment and group as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::shell {

class DesktopFile {
 public:
  DesktopFile() = default;
  static DesktopFile parse(std::string_view text);
  std::string text() const;

  // The value of the key in the group's first section; none when absent.
  std::optional<std::string> value(std::string_view group, std::string_view key) const;
  // Replaces the key's line in place, or adds it at the end of the group
  // (the group at the end of the file when missing).
  void set(std::string_view group, std::string_view key, std::string_view value);
  void remove(std::string_view group, std::string_view key);
  bool hasGroup(std::string_view group) const;

 private:
  struct Line {
    std::string text;
    std::string group;  // the section it is in
    std::string key;    // empty for headers, comments and other lines
    std::string value;
  };
  std::vector<Line> lines_;
};

// The Exec value that runs `program` with the field code after it: the path
// quoted, with the characters the quoting rule escapes and "%" doubled, then
// the string escapes of a desktop-file value applied.
std::string execLine(std::string_view program, std::string_view fieldCode = {});

// The arguments of an Exec value, field codes left as they are; none when
// the quoting is broken.
std::optional<std::vector<std::string>> execArguments(std::string_view exec);

// Values of type string: "\s", "\n", "\t", "\r" and "\\" undone.
std::string unescapeValue(std::string_view value);

}  // namespace tarvix::shell
