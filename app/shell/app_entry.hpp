// The app's entry: everything that must exist before the first frame, in
// one order, and one place where any failure of it ends: the init-failure
// page in a window of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvix::core {
class ErrorReporter;
}

namespace tarvix::shell {

// The platform's error hook: what reaches it is logged as "Uncaught async
// error" and the process goes on. The core controller's error reporter.
core::ErrorReporter& platformErrorHook();

// The operating system's major version: the kernel's release number before
// its first dot (read once).
std::int64_t readOsMajorVersion();

// Without a display the app cannot show anything: a text for standard
// error, empty when a display (or an offscreen platform) is set.
std::string missingDisplayMessage();

// Runs the app; the process's exit code. A second launch ends with 0 after
// handing its arguments to the running instance.
int runApp(int argc, char** argv);

}  // namespace tarvix::shell
