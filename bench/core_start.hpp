// What the benchmarks that drive a real KravCore share: the core started
// through the caller and initialised with a home folder, and the memory
// figures of a process from /proc.
#pragma once

#include "caller/caller.hpp"

#include <boost/json.hpp>

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace krav::bench {

// The core at corePath, its output in outputFile, initialised with home;
// null (the reason on stderr) when it does not start or initialise.
inline std::unique_ptr<caller::Caller> StartInitialisedCore(const std::string& corePath, const std::string& home,
                                                            const std::string& outputFile) {
  caller::Options options;
  options.corePath = corePath;
  options.outputFile = outputFile;
  auto started = caller::Caller::Start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "core %s: %s\n", corePath.c_str(), started.error().Message().c_str());
    return nullptr;
  }
  auto core = std::move(*started);
  boost::json::object init{{"home-dir", home}, {"version", 1}, {"key", ""}};
  auto r = core->Call("initVorta", boost::json::value(boost::json::serialize(init)));
  if (!r.ok()) {
    std::fprintf(stderr, "initVorta: %s\n", r.error().Message().c_str());
    return nullptr;
  }
  return core;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", or "VmHWM", its peak); -1
// when the process or the field is not there.
inline long ProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

}  // namespace krav::bench
