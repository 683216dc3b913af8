// A 64 MiB geo database update from a loopback nginx against curl -o of the
// same file, one run each: wall time and the peak resident memory of the
// process that fetched (the updater also verifies the file before it
// replaces the old one).
//
//   build/bench/e2e/krav_e2e_geo_update [MiB, default 64] [coarse]
//
// The file is made by a child that exits and the update runs in a process
// of its own (this program started again with "--update"), so each peak is
// the fetching process's own.
#include "e2e.hpp"

#include "common/async.hpp"
#include "common/path.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/router/config.pb.h"
#include "component/updater/updater.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace krav;
namespace router = ::vorta::component::geodata::router;

// A GeoSite data file of about mib MiB: a small "cn" list and one big list
// of distinct names (or, coarse, of 1 MiB values: then the verification's
// decoding costs little and the download's own cost shows).
std::string MakeGeoSite(size_t mib, bool coarse) {
  router::GeoSiteList list;
  auto* cn = list.add_entry();
  cn->set_country_code("CN");
  auto* d = cn->add_domain();
  d->set_type(router::Domain::RootDomain);
  d->set_value("example.cn");
  auto* big = list.add_entry();
  big->set_country_code("BIG");
  const size_t want = mib << 20;
  size_t size = 0;
  for (size_t i = 0; size < want; ++i) {
    auto* e = big->add_domain();
    e->set_type(router::Domain::Full);
    e->set_value(coarse ? std::string(1 << 20, char('a' + i % 26)) : "host-" + std::to_string(i) + ".example.org");
    size += e->value().size() + 6;
  }
  return list.SerializeAsString();
}

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};

Run Measure(const std::vector<std::string>& argv) {
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKiB = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int Update(const std::string& url, const std::string& target) {
  log::SetLevel(log::LogLevel::SILENT);
  homePaths().SetHomeDir(std::filesystem::path(target).parent_path().string());
  component::geodata::SetURLs({"", "", "", url});
  auto err = RunSync(component::updater::UpdateGeoSiteWithPath(target));
  if (err) {
    std::fprintf(stderr, "update: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--update") return Update(argv[2], argv[3]);
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const bool coarse = argc > 2 && std::string(argv[2]) == "coarse";
  testsupport::TempDir dir("krav-e2e-geo");
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "home");
  // Made in a child that exits, so that this process (and what it starts
  // later) does not carry the generator's memory.
  if (pid_t maker = ::fork(); maker == 0) {
    testsupport::WriteFile(dir / "www" / "GeoSite.dat", MakeGeoSite(mib, coarse));
    ::_exit(0);
  } else {
    int st = 0;
    ::waitpid(maker, &st, 0);
  }
  const auto bytes = std::filesystem::file_size(dir / "www" / "GeoSite.dat");
  e2e::Nginx nginx;
  if (!nginx.Start(dir, dir / "www")) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/GeoSite.dat";
  // An old copy that differs, so the update writes.
  testsupport::WriteFile(dir / "home" / "GeoSite.dat", "old");

  const Run curl = Measure({"/usr/bin/curl", "-s", "-o", (dir / "curl.dat").string(), url});
  const Run core = Measure({"/proc/self/exe", "--update", url, (dir / "home" / "GeoSite.dat").string()});
  if (curl.status != 0 || core.status != 0) {
    std::fprintf(stderr, "curl exit %d, update exit %d\n", curl.status, core.status);
    return 1;
  }
  if (std::filesystem::file_size(dir / "home" / "GeoSite.dat") != bytes) {
    std::fprintf(stderr, "the updated file has the wrong size\n");
    return 1;
  }
  std::printf("geo update of %.1f MiB (%s) from loopback nginx, one run each\n", bytes / 1048576.0,
              coarse ? "1 MiB records" : "short names");
  std::printf("  %-28s %8.3f s  peak RSS %7.1f MiB\n", "curl -o", curl.seconds, curl.maxRssKiB / 1024.0);
  std::printf("  %-28s %8.3f s  peak RSS %7.1f MiB\n", "updater (download + verify)", core.seconds,
              core.maxRssKiB / 1024.0);
  return 0;
}
