/*
 * Works out where the home directory and the data files in it live, and decides whether a given
 * path may be used. Init builds a whole State from environment values and swaps it in under mu_;
 * other methods copy what they need under that lock and touch the file system without holding it.
 * The path check brings candidate and allowed bases to their physical form and compares them
 * element by element. Data file lookups list the home directory ignoring ASCII case and remember
 * the name they find.
 */
#include "common/path.hpp"

#include "common/result.hpp"
#include "common/utils/hash.hpp"
#include "common/winpath.hpp"

#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace krav {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Tested by if constexpr in plain functions, not templates, so both branches must compile on every
// platform.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The core's name, the last element of the default home directory.
constexpr std::string_view kCoreName = "pardex";

// Links followed while resolving one path before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;

// Slash-separated cleaning: one "/" between elements, no "." elements, ".."
// removing the element before it. Backslashes are ordinary bytes here.
std::string SlashClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of out that a ".." may not cut into: the root slash, or the ".." elements
  // already kept. In "a/../../b" the first ".." removes "a", the second finds nothing to remove,
  // is written out and moves dotdot to 2, and the result is "../b". Under a root such a ".." is
  // dropped, so "/../b" gives "/b".
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Reading p[r + 1] in this test was within range, since a lone "." at the end is taken by
      // the branch before.
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted out of size 1 is just "/", which already separates.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty elements are skipped, and a later element with a leading "/" does not restart the path:
// "/h" and "/x" give "/h/x". With nothing to join the result is "", where SlashClean would give
// ".".
std::string SlashJoin(std::initializer_list<std::string_view> elems) {
  std::string b;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!b.empty()) b.push_back('/');
    b += e;
  }
  if (b.empty()) return "";
  return SlashClean(b);
}

// Joining with the system's separator.
bool SysIsAbs(std::string_view p) {
  if constexpr (kWindows) return winpath::IsAbs(p);
  return !p.empty() && p[0] == '/';
}

std::string SysJoin(std::initializer_list<std::string_view> elems) {
  if constexpr (kWindows) return winpath::Join(std::vector<std::string_view>(elems));
  return SlashJoin(elems);
}

// Entries are trimmed and blank ones dropped, so outside Windows " /a : :/b" gives "/a" and "/b".
std::vector<std::string> SplitSafePaths(std::string_view list) {
  std::vector<std::string> raw;
  if constexpr (kWindows) {
    raw = winpath::SplitList(list);
  } else if (!list.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t end = list.find(':', start);
      raw.emplace_back(list.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  std::vector<std::string> out;
  for (std::string& e : raw) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    std::size_t b = e.find_first_not_of(kSpace);
    if (b == std::string::npos) continue;
    std::size_t l = e.find_last_not_of(kSpace);
    out.push_back(e.substr(b, l - b + 1));
  }
  return out;
}

bool EqualComponent(const fs::path& a, const fs::path& b) {
  if constexpr (kWindows) return winpath::EqualFold(a.string(), b.string());
  return a == b;
}

// The physical form of an absolute path: "." and ".." resolved and every
// link followed, element by element, the way the kernel walks it. Elements
// below the first missing one are kept as text (a ".." there removes one of
// them), so a file that does not exist yet is judged by its existing parent
// plus the rest; a later ".." that climbs back into existing directories is
// checked again for links.
Result<fs::path> Canonical(const fs::path& abs) {
  std::vector<fs::path> pending;  // remaining elements, the next one last
  auto push = [&pending](const fs::path& p) {
    std::vector<fs::path> parts;
    // relative_path() leaves out the root, which the caller has to put into out itself. The
    // elements go in reversed, so "/a/b" is stored as b, a and "a" is popped first.
    for (const fs::path& e : p.relative_path()) parts.push_back(e);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };

  fs::path norm = abs;
  norm.make_preferred();
  fs::path out = norm.root_path();
  push(norm);
  int hops = 0;
  while (!pending.empty()) {
    fs::path e = std::move(pending.back());
    pending.pop_back();
    // A trailing separator shows up as an empty element.
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // out holds no links by now, so this is the real parent: with /h/l linking to /x/y,
      // "/h/l/.." gives /x, where cleaning the text would give /h. At the root ".." changes
      // nothing.
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    fs::path next = out / e;
    std::error_code ec;
    // symlink_status does not follow the last element, so a link is seen here as a link.
    fs::file_status st = fs::symlink_status(next, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      if (st.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory ||
          ec == std::errc::not_a_directory) {
        out = std::move(next);
        continue;
      }
      // Other errors, such as a directory that may not be searched, end the walk, because a link
      // could be hidden there.
      return errorf("cannot resolve {}: {}", next.string(), ec.message());
    }
    if (fs::is_symlink(st)) {
      // The count covers the whole walk, nested links included, so links that point at each other
      // end in an error instead of looping.
      if (++hops > kMaxLinkHops) return errorf("too many links in {}", abs.string());
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return errorf("cannot read link {}: {}", next.string(), ec.message());
      target.make_preferred();
      // A Windows target like "C:dir" depends on the current directory of that drive, so it has no
      // fixed place to continue from.
      if (target.has_root_name() && !target.has_root_directory()) {
        return errorf("unsupported link target in {}", next.string());
      }
      if (target.has_root_directory()) {
        // An absolute target restarts the walk at its root; one without a drive keeps the current
        // drive. For a relative target out stays as it is, since it still names the directory that
        // holds the link.
        out = (target.has_root_name() ? target.root_name() : out.root_name()) / target.root_directory();
      }
      // The target's elements go on top of the remaining ones, so they are walked first and may
      // contain links themselves.
      push(target);
      continue;
    }
    out = std::move(next);
  }
  return out;
}

// Whether cand is base or lies below it; both canonical.
bool Within(const fs::path& base, const fs::path& cand) {
  auto b = base.begin();
  auto c = cand.begin();
  // Comparing whole elements keeps "/home/ab" from counting as below "/home/a", which a text
  // prefix test would accept.
  for (; b != base.end(); ++b, ++c) {
    if (c == cand.end() || !EqualComponent(*b, *c)) return false;
  }
  if constexpr (kWindows) {
    // Device names and alternate data streams open something else than a
    // file below the base.
    for (; c != cand.end(); ++c) {
      std::string name = c->string();
      if (winpath::IsReservedName(name) || name.find(':') != std::string::npos) return false;
    }
  }
  return true;
}

const Error& NotSafePathSentinel() {
  // Never destroyed, so it can still be used while other static objects are torn down.
  static const Error& e = *new Error(Error::New("path is not subpath of home directory or SAFE_PATHS"));
  return e;
}

std::string FoldAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The smallest (byte order) name of a non-directory entry of dir that equals
// one of names ignoring case. readable is false when dir cannot be listed.
struct Found {
  bool readable = false;
  std::optional<std::string> name;
};

// Taking the smallest name makes the result independent of listing order: of "GeoIP.dat" and
// "GEOIP.DAT" the second wins, as "E" sorts before "e".
Found FindEntry(const std::string& dir, std::initializer_list<std::string_view> names) {
  Found f;
  if (dir.empty()) return f;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return f;
  std::vector<std::string> wanted;
  for (std::string_view n : names) wanted.push_back(FoldAscii(n));
  for (; it != end; it.increment(ec)) {
    if (ec) return f;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    std::string folded = FoldAscii(name);
    bool match = false;
    for (const std::string& w : wanted) match = match || folded == w;
    if (match && (!f.name || name < *f.name)) f.name = std::move(name);
  }
  // A failed increment turns the iterator into the end one and leaves the loop, so the error is
  // checked once more. readable stays false even if a name was already found.
  if (ec) return f;
  f.readable = true;
  return f;
}

}  // namespace

// The match is exact: "yes", "tRUE" and " 1" all count as false.
bool ParseEnvBool(std::string_view text) noexcept {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  return false;
}

bool EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && ParseEnvBool(v);
}

PathEnvironment PathEnvironment::FromProcess() {
  // Keeps an unset variable apart from one set to an empty text.
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  PathEnvironment env;
  env.userHome = get(kWindows ? "USERPROFILE" : "HOME");
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) env.workingDir = cwd.string();
  env.xdgConfigHome = get("XDG_CONFIG_HOME");
  env.safePaths = get("SAFE_PATHS");
  env.skipSafePathCheck = get("SKIP_SAFE_PATH_CHECK");
  return env;
}

path::path() { Init(PathEnvironment::FromProcess()); }

void path::Init(const PathEnvironment& env) {
  State s;
  std::string user = env.userHome.value_or("");
  // An empty home variable counts as unset. Without a working directory either, the home directory
  // becomes the relative ".config/pardex".
  if (user.empty()) user = env.workingDir.value_or("");
  s.homeDir = SlashJoin({user, ".config", kCoreName});
  std::error_code ec;
  fs::file_status st = fs::status(s.homeDir, ec);
  // An existing directory under the user's home wins; XDG_CONFIG_HOME is used only when that one
  // is missing or its status cannot be read.
  if ((ec || st.type() == fs::file_type::not_found) && env.xdgConfigHome &&
      !env.xdgConfigHome->empty()) {
    s.homeDir = SlashJoin({*env.xdgConfigHome, kCoreName});
  }
  s.allowUnsafePath = env.skipSafePathCheck && ParseEnvBool(*env.skipSafePathCheck);
  s.safePaths = SplitSafePaths(env.safePaths.value_or(""));
  std::lock_guard lock(mu_);
  // Replaces the whole state, so a home directory set earlier and file names remembered by lookups
  // are lost.
  s_ = std::move(s);
}

path::State path::Snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

void path::SetHomeDir(std::string dir) {
  std::lock_guard lock(mu_);
  s_.homeDir = std::move(dir);
}

std::string path::HomeDir() const {
  std::lock_guard lock(mu_);
  return s_.homeDir;
}

std::string path::Config() const {
  std::lock_guard lock(mu_);
  return s_.configFile;
}

bool path::AllowUnsafePath() const {
  std::lock_guard lock(mu_);
  return s_.allowUnsafePath;
}

std::string path::Resolve(std::string_view p) const {
  // An absolute path is returned as given, not cleaned. This only places a path; whether it may be
  // used is for IsSafePath to say.
  if (SysIsAbs(p)) return std::string(p);
  return SysJoin({HomeDir(), p});
}

bool path::IsSafePath(std::string_view p) const {
  // One copy keeps the home directory and the list consistent while another thread changes them.
  const State s = Snapshot();
  if (s.allowUnsafePath) return true;
  // The file system stops at a NUL; the text would say something else.
  if (p.find('\0') != std::string_view::npos) return false;

  std::error_code ec;
  // Joined the same way as in Resolve, so the path judged here is the one a caller gets there.
  std::string resolved = SysIsAbs(p) ? std::string(p) : SysJoin({s.homeDir, p});
  // A relative home directory is taken against the working directory, as an
  // open of the resolved path would be.
  fs::path abs = fs::absolute(fs::path(resolved), ec);
  if (ec) return false;
  Result<fs::path> cand = Canonical(abs);
  if (!cand.ok()) return false;

  auto inside = [&](const std::string& base, bool isHome) {
    if (base.empty() || base.find('\0') != std::string::npos) return false;
    fs::path b(base);
    if (!SysIsAbs(base)) {
      // A relative SAFE_PATHS entry never admits anything.
      if (!isHome) return false;
      b = fs::absolute(b, ec);
      if (ec) return false;
    }
    // The base is resolved too; otherwise a home directory reached through a link would not
    // contain its own files.
    Result<fs::path> cb = Canonical(b);
    return cb.ok() && Within(*cb, *cand);
  };
  if (inside(s.homeDir, true)) return true;
  for (const std::string& base : s.safePaths) {
    if (inside(base, false)) return true;
  }
  return false;
}

std::vector<std::string> path::SafePaths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(s_.safePaths.size() + 1);
  out.push_back(s_.homeDir);
  out.insert(out.end(), s_.safePaths.begin(), s_.safePaths.end());
  return out;
}

Error path::ErrNotSafePath(std::string_view p) const {
  // Lists the bases as configured, not in the resolved form they are compared in.
  std::vector<std::string> paths = SafePaths();
  return Error::Wrap(NotSafePathSentinel(),
                     fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n"
                                 " allowed paths: [{}]",
                                 p, fmt::join(paths, " ")));
}

std::string path::GetPathByHash(std::string_view subDir, std::string_view key) const {
  // Equal keys lead to the same file, as the name is taken from the key's hash alone.
  return SysJoin({HomeDir(), subDir, utils::MakeHash(key).String()});
}

std::string path::Cache() const { return SlashJoin({HomeDir(), "cache.db"}); }

std::string path::GetAssetLocation(std::string_view fileName) const {
  return SlashJoin({HomeDir(), fileName});
}

std::string path::MMDB() {
  const std::string home = HomeDir();
  // The order of these names gives no priority: with "geoip.db" and "Country.mmdb" both present,
  // the second wins by byte order.
  Found f = FindEntry(home, {"Country.mmdb", "geoip.db", "geoip.yulddb"});
  // An empty result means the home directory could not be listed; when only the file is missing,
  // the default name is returned.
  if (!f.readable) return {};
  if (!f.name) return SlashJoin({home, "geoip.yulddb"});
  {
    std::lock_guard lock(mu_);
    s_.geoIPName = *f.name;
  }
  return SlashJoin({home, *f.name});
}

std::string path::GeoIP() {
  const std::string home = HomeDir();
  Found f = FindEntry(home, {"GeoIP.dat"});
  if (!f.readable) return {};
  if (!f.name) return SlashJoin({home, "GeoIP.dat"});
  {
    std::lock_guard lock(mu_);
    // MMDB writes this field as well, so GeoIPName gives the name from whichever lookup last found
    // a file.
    s_.geoIPName = *f.name;
  }
  return SlashJoin({home, *f.name});
}

std::string path::GeoSite() {
  const std::string home = HomeDir();
  Found f = FindEntry(home, {"GeoSite.dat"});
  if (!f.readable) return {};
  if (!f.name) return SlashJoin({home, "GeoSite.dat"});
  {
    std::lock_guard lock(mu_);
    s_.geoSiteName = *f.name;
  }
  return SlashJoin({home, *f.name});
}

std::string path::ASN() {
  const std::string home = HomeDir();
  Found f = FindEntry(home, {"ASN.mmdb"});
  if (!f.readable) return {};
  std::lock_guard lock(mu_);
  // Without a match the remembered name is used, so a file that was found once and then removed
  // keeps its spelling.
  if (f.name) s_.asnName = *f.name;
  return SlashJoin({home, s_.asnName});
}

std::string path::BundleMRS() {
  const std::string home = HomeDir();
  Found f = FindEntry(home, {"BundleMRS.7z"});
  if (!f.readable) return {};
  std::lock_guard lock(mu_);
  if (f.name) s_.bundleMRSName = *f.name;
  return SlashJoin({home, s_.bundleMRSName});
}

// The name getters do not look at the disk; they give what the last successful lookup stored.
std::string path::GeoSiteName() const {
  std::lock_guard lock(mu_);
  return s_.geoSiteName;
}

std::string path::GeoIPName() const {
  std::lock_guard lock(mu_);
  return s_.geoIPName;
}

std::string path::ASNName() const {
  std::lock_guard lock(mu_);
  return s_.asnName;
}

std::string path::BundleMRSName() const {
  std::lock_guard lock(mu_);
  return s_.bundleMRSName;
}

path& homePaths() {
  // Built at the first call, which is when the environment is read; variables changed later have
  // no effect on it.
  static path p;
  return p;
}

bool IsSafePath(std::string_view p) { return homePaths().IsSafePath(p); }

Error ErrNotSafePath(std::string_view p) { return homePaths().ErrNotSafePath(p); }

bool IsErrNotSafePath(const Error& err) noexcept { return err.Is(NotSafePathSentinel()); }

}  // namespace krav
