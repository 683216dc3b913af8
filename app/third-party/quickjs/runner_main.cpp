// tarvix-script-runner: runs one override script and exits. The app starts
// it for every run, so a hostile script can at most end this process.
//
// Arguments: --memory BYTES --stack BYTES --time-ms MS.
// Standard input: the script's length in bytes as decimal text and a line
// break, the script, then the configuration's JSON text up to the end.
// Standard output: "O" and the JSON text of the result, or "E" and the error.
#include "quickjs/engine.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <string>

namespace {

void limit(int resource, rlim_t value) {
  rlimit r{value, value};
  setrlimit(resource, &r);
}

bool writeAll(char tag, const std::string& text) {
  std::string out(1, tag);
  out += text;
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the parent but the three standard streams.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);

  tarvix::scriptengine::EngineLimits limits;
  for (int i = 1; i + 1 < argc; i += 2) {
    unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--memory") == 0) limits.memoryBytes = v;
    else if (std::strcmp(argv[i], "--stack") == 0) limits.stackBytes = v;
    else if (std::strcmp(argv[i], "--time-ms") == 0) limits.time = std::chrono::milliseconds(v);
  }
  // The operating system's limits behind the engine's own: address space
  // for the engine's heap plus the program, CPU seconds past the engine's
  // time, no new files, no children, no core dumps.
  limit(RLIMIT_AS, limits.memoryBytes * 2 + (rlim_t(256) << 20));
  limit(RLIMIT_CPU, static_cast<rlim_t>(limits.time.count() / 1000 + 2));
  limit(RLIMIT_CORE, 0);
  limit(RLIMIT_NPROC, 0);
  limit(RLIMIT_NOFILE, 3);
  limit(RLIMIT_STACK, limits.stackBytes + (rlim_t(8) << 20));

  std::string input;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  auto nl = input.find('\n');
  if (nl == std::string::npos) return writeAll('E', "the script runner got no input") ? 0 : 1;
  unsigned long long len = std::strtoull(input.substr(0, nl).c_str(), nullptr, 10);
  if (len > input.size() - nl - 1) return writeAll('E', "the script runner got a cut input") ? 0 : 1;
  std::string_view all(input);
  auto script = all.substr(nl + 1, len);
  auto config = all.substr(nl + 1 + len);
  auto result = tarvix::scriptengine::runMain(script, config, limits);
  return writeAll(result.ok ? 'O' : 'E', result.text) ? 0 : 1;
}
