/*
 * Reads a process's size and resident set from procfs and converts the page counts to bytes,
 * returning an error for a bad id or unreadable content.
 */
#include "component/memory/memory.hpp"

#include "common/error.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace krav::component::memory {

// /proc/<pid>/statm gives the sizes in pages: total program size first, the
// resident set second.
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  if (pid <= 0) return errorf("invalid process id: {}", pid);
  std::string path = "/proc/" + std::to_string(pid) + "/statm";
  // The "e" sets close-on-exec, so a child process started meanwhile does not inherit the
  // descriptor.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return errorf("open {}: {}", path, std::strerror(errno));
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return errorf("read {}: unexpected content", path);
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  MemoryInfoStat stat;
  // With 4096-byte pages, 500 resident pages give 2048000 bytes.
  stat.RSS = resident * static_cast<uint64_t>(page);
  stat.VMS = size * static_cast<uint64_t>(page);
  return stat;
}

}  // namespace krav::component::memory
