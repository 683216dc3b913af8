// Override scripts: their files (<home>/scripts/<id>.js, plain text) and a
// run of a script's `main` on a configuration. Every run happens in a
// short-lived runner process under the engine's and the operating system's
// limits, killed when it outlives its wall-clock time; its output is capped.
#pragma once

#include "common/result.hpp"
#include "foundation/profile.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tarvix::foundation {
class AppPaths;
}

namespace tarvix::profiles {

struct ScriptRunnerOptions {
  // Empty: "tarvix-script-runner" beside the running program.
  std::string runnerPath;
  std::size_t memoryBytes = std::size_t(512) << 20;
  std::size_t stackBytes = std::size_t(1) << 20;
  // The engine's limit; the process is killed a little later.
  std::chrono::milliseconds timeLimit{10000};
  std::chrono::milliseconds killAfter{15000};
  std::size_t outputCap = std::size_t(64) << 20;
};

// The runner beside the running program.
std::string defaultScriptRunnerPath();

// The run's text result: the JSON text `main` returned. Blocks; callers
// keep it off the interface thread.
krav::Result<std::string> runScriptProcess(const std::string& script, const std::string& configJson,
                                           const ScriptRunnerOptions& options = {});

// The configuration after `main` (an empty "proxy-providers" put in first
// when it has none).
krav::Result<boost::json::object> runOverrideScript(const std::string& script, boost::json::object config,
                                                    const ScriptRunnerOptions& options = {});

// The script files.
krav::Result<std::string> scriptFilePath(foundation::AppPaths& paths, const foundation::Script& script);
// None when the file does not exist.
std::optional<std::string> readScriptContent(foundation::AppPaths& paths, const foundation::Script& script);
// readScriptContent as the set-up's script reader.
std::function<std::optional<std::string>(const foundation::Script&)> scriptReader(foundation::AppPaths& paths);
// Writes the text (folders made when missing); the script with its update
// time set to now.
krav::Result<foundation::Script> saveScript(foundation::AppPaths& paths, const foundation::Script& script,
                                            const std::string& text);
krav::Status deleteScriptFile(foundation::AppPaths& paths, std::int64_t id);

}  // namespace tarvix::profiles
