// Desktop files: Exec quoting, edits that keep every other line, the URL
// protocol launcher with its mimeapps.list default, and launch at login.
#include "shell/desktop_entry.hpp"
#include "shell/desktop_integration.hpp"

#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>

namespace tarvix::shell {
namespace {

namespace fs = std::filesystem;

using krav::testsupport::ReadFile;
using krav::testsupport::WriteFileMaking;

// Two layers of escaping meet in Exec: the quoted argument puts a backslash before a quote,
// backtick, dollar or backslash, and the desktop file's string value then doubles every backslash.
// So a quote gets two backslashes before it and one backslash in the path becomes four. A percent
// sign is doubled because a single one starts a field code. execArguments undoes all of it, and
// each path must come back unchanged.
TEST(DesktopEntry, ExecKeepsOnePathOneArgument) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/Tessarvind/Tessarvind", R"("/opt/Tessarvind/Tessarvind" %u)"},
      {"/home/a b/My Apps/Tessarvind", R"("/home/a b/My Apps/Tessarvind" %u)"},
      {"/tmp/100%/app", R"("/tmp/100%%/app" %u)"},
      {"/tmp/q\"uo`te$/a\\b", R"("/tmp/q\\"uo\\`te\\$/a\\\\b" %u)"},
  };
  for (const auto& c : cases) {
    std::string exec = execLine(c.path, "%u");
    EXPECT_EQ(exec, c.exec) << c.path;
    auto args = execArguments(exec);
    ASSERT_TRUE(args) << exec;
    ASSERT_EQ(args->size(), 2u) << exec;
    EXPECT_EQ((*args)[0], c.path);
    EXPECT_EQ((*args)[1], "%u");
  }
  // A quote that is never closed gives no result instead of a guessed argument.
  EXPECT_FALSE(execArguments(R"("/unclosed %u)"));
}

// An existing key is changed where it stands. A new key goes after the group's last entry, so Exec
// lands before the blank line that parts the groups, and an unknown group is added at the end
// after a blank line.
TEST(DesktopEntry, EditsKeepOtherLines) {
  DesktopFile f = DesktopFile::parse(
      "# made by hand\n[Desktop Entry]\nName=Old\nIcon=tessarvind\n\n[Desktop Action x]\nExec=other\n");
  f.set("Desktop Entry", "Name", "Tessarvind");
  f.set("Desktop Entry", "Exec", "run");
  f.set("Desktop Action x", "Name", "X");
  f.set("New", "K", "v");
  f.remove("Desktop Entry", "Icon");
  EXPECT_EQ(f.text(),
            "# made by hand\n[Desktop Entry]\nName=Tessarvind\nExec=run\n\n[Desktop Action x]\nExec=other\nName=X\n\n"
            "[New]\nK=v\n");
  EXPECT_EQ(f.value("Desktop Action x", "Exec"), "other");
  // A removed key reads as no value, not as an empty one.
  EXPECT_FALSE(f.value("Desktop Entry", "Icon"));
}

// The order of the members matters: folders is built from dir, and members are initialised in the
// order they are declared. Each instance has its own temporary folders, so the user's real ones
// stay untouched.
struct Xdg {
  krav::testsupport::TempDir dir{"tarvix-xdg"};
  XdgFolders folders{(dir / "data").string(), (dir / "config").string()};
};

TEST(UrlProtocols, LauncherAndDefaultsKeepWhatOthersWrote) {
  Xdg x;
  WriteFileMaking(x.dir / "data/applications/Tessarvind.desktop",
                  "[Desktop Entry]\nIcon=/opt/icon.png\nExec=old\nMimeType=text/x-other;\n");
  WriteFileMaking(x.dir / "config/mimeapps.list",
                  "[Default Applications]\ntext/html=firefox.desktop\n# keep me\n[Added Associations]\n"
                  "x-scheme-handler/vorta=other.desktop;\n");
  // The schemes are registered one by one into the same two files, so the second call must add to
  // what the first wrote.
  for (const auto& s : kUrlSchemes) ASSERT_TRUE(registerUrlScheme(s, "/opt/new place/Tessarvind", x.folders));
  DesktopFile launcher = DesktopFile::parse(ReadFile(x.dir / "data/applications/Tessarvind.desktop"));
  EXPECT_EQ(launcher.value(kEntryGroup, "Icon"), "/opt/icon.png");
  EXPECT_EQ(launcher.value(kEntryGroup, "Exec"), R"("/opt/new place/Tessarvind" %u)");
  EXPECT_EQ(launcher.value(kEntryGroup, "MimeType"), "text/x-other;x-scheme-handler/vorta;x-scheme-handler/vortayuld;");
  std::string defaults = ReadFile(x.dir / "config/mimeapps.list");
  // The new defaults follow the last entry of their group and come before its trailing comment.
  // The key of the same name under Added Associations stays with other.desktop, as edits go by
  // group.
  EXPECT_EQ(defaults,
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/vorta=Tessarvind.desktop;\n"
            "x-scheme-handler/vortayuld=Tessarvind.desktop;\n# keep me\n[Added Associations]\nx-scheme-handler/"
            "vorta=other.desktop;\n");
  // A start from elsewhere rewrites the path, nothing else changes.
  ASSERT_TRUE(registerUrlScheme("vorta", "/usr/bin/Tessarvind", x.folders));
  launcher = DesktopFile::parse(ReadFile(x.dir / "data/applications/Tessarvind.desktop"));
  EXPECT_EQ(launcher.value(kEntryGroup, "Exec"), R"("/usr/bin/Tessarvind" %u)");
  // Registering a scheme again leaves the list byte for byte the same, with no second entry.
  EXPECT_EQ(ReadFile(x.dir / "config/mimeapps.list"), defaults);
}

// A blank in the path needs no link and the path comes back as it is, even though no such file
// exists here. A percent sign makes the launcher go through a link in the given folder, whose own
// path has none.
TEST(UrlProtocols, APathWithPercentIsNamedThroughALink) {
  Xdg x;
  std::string plain = (x.dir / "My Apps/Tessarvind").string();
  EXPECT_EQ(*launcherExecutable(plain, (x.dir / "bin").string()), plain);
  std::string odd = (x.dir / "100% apps/Tessarvind").string();
  WriteFileMaking(odd, "#!/bin/sh\n");
  // The second round finds the link of the first in its place and must replace it, where simply
  // creating it would fail.
  for (int round = 0; round < 2; ++round) {  // made, then replaced
    auto named = launcherExecutable(odd, (x.dir / "bin").string());
    ASSERT_TRUE(named) << named.error().Message();
    EXPECT_EQ(*named, (x.dir / "bin/Tessarvind").string());
    EXPECT_EQ(fs::read_symlink(*named), odd);
  }
}

// desktop-file-validate accepts what we write (skipped without the tool).
TEST(DesktopEntry, FilesPassDesktopFileValidate) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "no desktop-file-validate";
  Xdg x;
  ASSERT_TRUE(registerUrlScheme("vorta", "/opt/My Apps/Tessarvind", x.folders));
  LaunchAtLogin login("Tessarvind", "/opt/My Apps/Tessarvind", x.folders);
  ASSERT_TRUE(login.enable());
  for (const std::string& f : {(x.dir / "data/applications/Tessarvind.desktop").string(), login.entryPath()}) {
    std::string cmd = "desktop-file-validate '" + f + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(f);
  }
}

// An entry counts as enabled only if it exists, is not switched off by either key, and its Exec
// names this executable. Turning the setting on rewrites whatever is there; turning it off deletes
// an enabled entry but leaves one the user had disabled, so that choice is not lost.
TEST(LaunchAtLogin, AsTable) {
  struct Case {
    const char* name;
    const char* existing;  // the entry before, none when null
    bool wanted;
    bool enabledBefore;
    bool fileAfter;
  };
  const std::string exe = "/opt/Tessarvind/Tessarvind";
  const std::string ours = "[Desktop Entry]\nType=Application\nName=Tessarvind\nExec=\"" + exe + "\"\n";
  const std::string hidden = ours + "Hidden=true\n";
  const std::string gnomeOff = ours + "X-GNOME-Autostart-enabled=false\n";
  // Has no off switch, yet counts as not enabled because its Exec names another path; apply(true)
  // then puts the present path in.
  const std::string moved = "[Desktop Entry]\nExec=\"/old/place/Tessarvind\"\n";
  const Case cases[] = {
      {"on", nullptr, true, false, true},
      {"off", ours.c_str(), false, true, false},
      {"already on", ours.c_str(), true, true, true},
      {"user-disabled (Hidden) with the setting on", hidden.c_str(), true, false, true},
      {"user-disabled (GNOME) with the setting on", gnomeOff.c_str(), true, false, true},
      {"user-disabled with the setting off stays", hidden.c_str(), false, false, true},
      {"executable moved", moved.c_str(), true, false, true},
  };
  for (const auto& c : cases) {
    // New folders for each row, or the entry left by one row would be the starting state of the
    // next.
    Xdg x;
    LaunchAtLogin login("Tessarvind", exe, x.folders);
    if (c.existing) WriteFileMaking(login.entryPath(), c.existing);
    EXPECT_EQ(login.isEnabled(), c.enabledBefore) << c.name;
    ASSERT_TRUE(login.apply(c.wanted)) << c.name;
    EXPECT_EQ(fs::exists(login.entryPath()), c.fileAfter) << c.name;
    if (c.wanted) {
      EXPECT_TRUE(login.isEnabled()) << c.name;
      DesktopFile f = DesktopFile::parse(ReadFile(login.entryPath()));
      EXPECT_EQ(f.value(kEntryGroup, "Exec"), "\"" + exe + "\"") << c.name;
      EXPECT_FALSE(f.value(kEntryGroup, "Hidden")) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvix::shell
