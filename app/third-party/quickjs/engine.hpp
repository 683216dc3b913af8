// One override-script run inside a fresh QuickJS runtime: no std, os or
// module loader, the configuration entering as a parsed JSON value (so keys
// such as "__proto__" stay data), and limits on memory, stack and time. The
// app runs this inside a child process of its own (runner_main.cpp), since
// the engine's regular expressions never poll the time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvix::scriptengine {

struct EngineLimits {
  std::size_t memoryBytes = std::size_t(512) << 20;
  std::size_t stackBytes = std::size_t(1) << 20;
  std::chrono::milliseconds time{10000};
};

struct EngineResult {
  bool ok = false;
  // ok: the JSON text of the object `main` returned; otherwise the error.
  std::string text;
};

// Evaluates the script, then calls its `main` with the configuration.
// A result that is not a plain object (a promise, a function, an array, a
// number, nothing) fails.
EngineResult runMain(std::string_view script, std::string_view configJson, const EngineLimits& limits);

// The engine's own JSON.parse and JSON.stringify of a document, for the
// benchmark's baseline.
EngineResult roundTripJson(std::string_view json, const EngineLimits& limits);

}  // namespace tarvix::scriptengine
