// Windows path rules as pure text operations: volumes (drive letters, UNC
// shares, device paths), both separators, letter case that does not matter.
//
// They do not touch the file system, so the Windows behaviour of the path
// handling is testable on any host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace krav::winpath {

inline constexpr char kSeparator = '\\';
inline constexpr char kListSeparator = ';';

constexpr bool IsSlash(char c) noexcept { return c == '\\' || c == '/'; }

// Letter case ignored for ASCII letters; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// Length of the leading volume: "C:" (2), "\\host\share", "\\.\C:",
// "\\?\UNC\host\share"; 0 when there is none.
std::size_t VolumeNameLen(std::string_view path) noexcept;
std::string_view VolumeName(std::string_view path) noexcept;

// A volume followed by a separator, or a UNC / device volume. "\a" (rooted on
// the current drive) and "C:a" (relative to a drive's directory) are not.
bool IsAbs(std::string_view path) noexcept;

// The shortest equivalent text: separators become "\", runs of them collapse,
// "." elements go, ".." elements remove the element before them (at the root
// they vanish). The empty text gives ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "\" and cleaned; after a bare drive
// ("C:") no separator is put, so the result stays relative to that drive.
std::string Join(const std::vector<std::string_view>& elems);

// The relative path that reaches target from base; false when there is none
// (different volumes, one rooted and the other not, a base with "..").
bool Rel(std::string_view base, std::string_view target, std::string& out);

// Whether path stays below the directory it is taken against: not empty, not
// rooted, no colon anywhere, no reserved device name (CON, NUL, COM1 ...) as
// an element, not climbing out with "..".
bool IsLocal(std::string_view path);

// Device names that Windows gives special meaning in every directory.
bool IsReservedName(std::string_view element);

// Splits a path list at ";"; double quotes protect a ";" and are removed.
std::vector<std::string> SplitList(std::string_view list);

// Whether target is base itself or lies below it, compared as text.
bool IsWithin(std::string_view base, std::string_view target);

}  // namespace krav::winpath
