// What the large-download comparisons share: one curl download with its
// time (CurlDownload of e2e.hpp), the CPU seconds of another process, and the table of the
// best of a few downloads per path against the first (direct) path.
#pragma once

#include "e2e.hpp"
#include "testing/http_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace krav::e2e {

using namespace krav::testsupport;

// User and system seconds of a process so far.
inline double ProcessCpu(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 13) return 0;
  return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(::sysconf(_SC_CLK_TCK));
}

struct Path {
  std::string name;
  std::string proxyArgs;
  std::function<double()> cpu;  // the client side's CPU seconds so far; null: none
};

// Prints one row per path: MB/s of its best download, the ratio to the
// first path, and the client side's CPU seconds in that download.
inline void CompareDownloads(const std::vector<Path>& paths, const std::string& url, size_t size, int runs) {
  std::printf("%-22s %10s %10s %14s\n", "path", "MB/s", "of direct", "client CPU s");
  double directRate = 0;
  for (const auto& path : paths) {
    std::optional<double> best;
    double cpu = 0;
    for (int i = 0; i < runs; ++i) {
      double before = path.cpu ? path.cpu() : 0;
      auto s = CurlDownload(url, path.proxyArgs, size, 600);
      double spent = path.cpu ? path.cpu() - before : 0;
      if (s && (!best || *s < *best)) {
        best = s;
        cpu = spent;
      }
    }
    if (!best) {
      std::printf("%-22s %10s\n", path.name.c_str(), "failed");
      continue;
    }
    double rate = static_cast<double>(size) / *best / 1e6;
    if (directRate == 0) directRate = rate;
    if (path.cpu)
      std::printf("%-22s %10.0f %10.2f %14.2f\n", path.name.c_str(), rate, rate / directRate, cpu);
    else
      std::printf("%-22s %10.0f %10.2f %14s\n", path.name.c_str(), rate, rate / directRate, "-");
  }
}

}  // namespace krav::e2e
