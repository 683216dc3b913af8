#include "common/winpath.hpp"

#include "common/strings.hpp"

namespace krav::winpath {
namespace {

constexpr bool IsLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of "\\host\share" style volume text starting after prefixLen bytes:
// up to the second separator, or all of it.
std::size_t UncLen(std::string_view path, std::size_t prefixLen) noexcept {
  int count = 0;
  for (std::size_t i = prefixLen; i < path.size(); ++i) {
    if (IsSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) noexcept { return EqualFoldASCII(a, b); }

std::size_t VolumeNameLen(std::string_view path) noexcept {
  if (path.size() >= 2 && path[1] == ':' && IsLetter(path[0])) return 2;
  if (path.size() < 3 || !IsSlash(path[0]) || !IsSlash(path[1])) return 0;
  // Device paths: \\.\X or \\?\X, and \\.\UNC\host\share.
  if ((path[2] == '.' || path[2] == '?') && (path.size() == 3 || IsSlash(path[3]))) {
    if (path.size() == 3) return 3;
    std::string_view rest = path.substr(4);
    if (HasPrefixFold(rest, "UNC") && (rest.size() == 3 || IsSlash(rest[3]))) {
      return rest.size() == 3 ? path.size() : UncLen(path, 8);
    }
    std::size_t i = 4;
    while (i < path.size() && !IsSlash(path[i])) ++i;
    return i;
  }
  // A third separator is no host name: "\\\a" is rooted on the current drive.
  if (IsSlash(path[2])) return 0;
  return UncLen(path, 2);
}

std::string_view VolumeName(std::string_view path) noexcept {
  return path.substr(0, VolumeNameLen(path));
}

bool IsAbs(std::string_view path) noexcept {
  std::size_t l = VolumeNameLen(path);
  if (l == 0) return false;
  if (IsSlash(path[0]) && IsSlash(path[1])) return true;  // UNC and device paths
  path.remove_prefix(l);
  return !path.empty() && IsSlash(path[0]);
}

std::string Clean(std::string_view original) {
  const std::size_t volLen = VolumeNameLen(original);
  std::string vol(original.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = kSeparator;
  }
  std::string_view p = original.substr(volLen);
  if (p.empty()) {
    if (volLen > 1 && IsSlash(original[0]) && IsSlash(original[1])) return vol;
    return vol + ".";
  }

  const bool rooted = IsSlash(p[0]);
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(kSeparator);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSlash(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || IsSlash(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || IsSlash(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != kSeparator) out.pop_back();
        if (out.size() > dotdot && out.back() == kSeparator) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back(kSeparator);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSeparator);
      for (; r < n && !IsSlash(p[r]); ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out = ".";
  if (volLen == 0) {
    // A colon in the first element would turn "a\..\c:" into the drive "c:".
    for (char c : out) {
      if (c == kSeparator) break;
      if (c == ':') return ".\\" + out;
    }
    // Likewise "\a\..\??\c:" must not become the NT path "\??\c:".
    if (out.size() >= 3 && out[0] == kSeparator && out[1] == '?' && out[2] == '?') {
      return "\\." + out;
    }
  }
  return vol + out;
}

std::string Join(const std::vector<std::string_view>& elems) {
  std::string b;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (IsSlash(b.back())) {
      // No "\\" from non-UNC elements.
      while (!e.empty() && IsSlash(e.front())) e.remove_prefix(1);
    } else if (b.back() == ':') {
      // "C:" + "a" stays relative to the drive's directory.
    } else {
      b.push_back(kSeparator);
    }
    b += e;
  }
  if (b.empty()) return "";
  return Clean(b);
}

bool Rel(std::string_view basepath, std::string_view targpath, std::string& out) {
  const std::string baseVol(VolumeName(basepath));
  const std::string targVol(VolumeName(targpath));
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (EqualFold(targ, base)) {
    out = ".";
    return true;
  }
  base.erase(0, baseVol.size());
  targ.erase(0, targVol.size());
  if (base == ".") {
    base.clear();
  } else if (base.empty() && VolumeNameLen(baseVol) > 2) {
    base = "\\";  // the root of a UNC share
  }
  const bool baseSlashed = !base.empty() && base[0] == kSeparator;
  const bool targSlashed = !targ.empty() && targ[0] == kSeparator;
  if (baseSlashed != targSlashed || !EqualFold(baseVol, targVol)) return false;

  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != kSeparator) ++bi;
    while (ti < tl && targ[ti] != kSeparator) ++ti;
    if (!EqualFold(std::string_view(targ).substr(t0, ti - t0),
                   std::string_view(base).substr(b0, bi - b0))) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return false;
  if (b0 != bl) {
    // Base elements are left: go up before going down.
    std::size_t seps = 0;
    for (std::size_t i = b0; i < bl; ++i) seps += base[i] == kSeparator;
    std::string r = "..";
    for (std::size_t i = 0; i < seps; ++i) r += "\\..";
    if (t0 != tl) {
      r.push_back(kSeparator);
      r.append(targ, t0, std::string::npos);
    }
    out = std::move(r);
    return true;
  }
  out = targ.substr(t0);
  if (out.empty()) out = ".";
  return true;
}

bool IsReservedName(std::string_view name) {
  // Device names take any extension after a dot or colon, and trailing
  // blanks are ignored. A reserved name with an extension is treated as
  // reserved: some Windows versions open the device for it.
  std::string_view base = name;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] == ':' || base[i] == '.') {
      base = base.substr(0, i);
      break;
    }
  }
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (base.size() == 3) {
    for (std::string_view d : {"CON", "PRN", "AUX", "NUL"}) {
      if (EqualFold(base, d)) return true;
    }
    return false;
  }
  if (base.size() >= 4 && (HasPrefixFold(base, "COM") || HasPrefixFold(base, "LPT"))) {
    std::string_view rest = base.substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // Superscript one, two and three count as digits too.
    return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
  }
  return EqualFold(base, "CONIN$") || EqualFold(base, "CONOUT$");
}

bool IsLocal(std::string_view path) {
  if (path.empty() || IsSlash(path[0])) return false;
  // Colons are only valid for a drive; refusing all of them is safe.
  if (path.find(':') != std::string_view::npos) return false;
  bool hasDots = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSlash(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") hasDots = true;
    if (IsReservedName(part)) return false;
    start = end + 1;
  }
  std::string cleaned = hasDots ? Clean(path) : std::string(path);
  return !(cleaned == ".." || cleaned.rfind("..\\", 0) == 0 || cleaned.rfind("../", 0) == 0);
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  bool quoted = false;
  std::string cur;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == kListSeparator && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

bool IsWithin(std::string_view base, std::string_view target) {
  std::string rel;
  if (!Rel(base, target, rel)) return false;
  return rel == "." || IsLocal(rel);
}

}  // namespace krav::winpath
