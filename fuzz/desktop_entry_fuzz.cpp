// Any bytes as a desktop file: reading never fails, an unchanged file is
// written back as it was read (with a final line break), a key set is read
// back with every other line kept, and an Exec line made from any path
// gives that path back as one argument.
#include "fuzz_check.hpp"
#include "shell/desktop_entry.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace desktop_entry_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using tarvix::shell::DesktopFile;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  DesktopFile f = DesktopFile::parse(text);
  std::string back = f.text();
  std::string want(text);
  if (!want.empty() && want.back() != '\n') want += '\n';
  FUZZ_CHECK(back == want);
  FUZZ_CHECK(DesktopFile::parse(back).text() == back);

  f.set("Desktop Entry", "Exec", "x");
  FUZZ_CHECK(f.value("Desktop Entry", "Exec") == std::string("x"));
  f.remove("Desktop Entry", "Exec");
  FUZZ_CHECK(!f.value("Desktop Entry", "Exec"));

  // A path has no line break or NUL in it.
  std::string path(text.substr(0, text.find_first_of(std::string_view("\n\0", 2))));
  auto args = tarvix::shell::execArguments(tarvix::shell::execLine(path, "%u"));
  FUZZ_CHECK(args && args->size() == 2 && (*args)[0] == path && (*args)[1] == "%u");
  (void)tarvix::shell::execArguments(text);
  return 0;
}

}  // namespace desktop_entry_fuzz
