// The backup page's WebDAV backup of 200 profiles (the archive built from
// the database, the settings and the encrypted files, then the folder and
// the streamed PUT) against curl's PUT of the same archive to the same
// nginx with its dav module, in one run.
#include "profiles/tests/backup_testing.hpp"
#include "profiles/webdav.hpp"
#include "testing/nginx.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace tarvix::profiles;
using namespace tarvix::profiles::backuptesting;
namespace ts = krav::testsupport;

// A single World, built on first use and kept until the process ends, serves both benchmarks: its
// constructor starts the server, fills the home, makes the client and builds one archive whose
// path is stored. Curl uploads that file, and both size counters measure it. Setup failures are
// not thrown but left as a false flag or an empty path, which the benchmarks test before their
// loops.
struct World {
  World() {
    // nginx's default body limit is 1 MB, so a larger archive would be refused without the raised
    // one. PROPFIND and OPTIONS come from the extension module, which the last argument loads;
    // without it nginx rejects the dav_ext_methods line.
    started = server.Start(dir.path(), R"(server {{
    listen 127.0.0.1:{port};
    root {root};
    client_max_body_size 256m;
    location / {{
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
    }}
  }})",
                           "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n");
    std::string yaml = "proxies:\n";
    for (int p = 0; p < 60; ++p)
      yaml += fmt::format("  - {{name: node-{0}, type: ss, server: n{0}.example.net, port: {1}, cipher: aes-256-gcm, "
                          "password: secret-{2}}}\n",
                          p, 10000 + p, p * 7919);
    for (int i = 1; i <= 200; ++i) home.addProfile(i, "", yaml);
    settled = home.settled();
    client = std::make_unique<DavClient>(
        tarvix::foundation::DAVProps{.uri = url(), .user = "", .password = "", .fileName = "backup.zip"});
    // The archive curl sends: the one the page's backup builds.
    auto built = home.h.run(backups.buildBackupArchive());
    // Two layers can fail here, the run and the backup itself; either one leaves the path empty.
    if (built && *built) archive = **built;
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server.Port()); }

  ts::TempDir dir{"tarvix-bench-dav"};
  ts::Nginx server;
  bool started = false;
  Home home{3};
  // Made from home, so it must stay declared after it.
  Backups backups = home.backups();
  bool settled = false;
  std::unique_ptr<DavClient> client;
  std::string archive;
};

World& world() {
  static World w;
  return w;
}

void BM_PageWebDavBackup200Profiles(benchmark::State& state) {
  auto& w = world();
  if (!w.started || !w.settled || w.archive.empty()) return state.SkipWithError("no nginx or no profiles");
  for (auto _ : state) {
    auto ok = w.home.h.run(backupToDav(*w.client, w.backups, w.home.h.notices), std::chrono::seconds(60));
    if (!ok || !*ok) return state.SkipWithError("the backup failed");
  }
  state.counters["MB"] = double(fs::file_size(w.archive)) / 1e6;
}
// Wall time is reported because nginx does part of the work in another process, which this
// thread's CPU time would miss.
BENCHMARK(BM_PageWebDavBackup200Profiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlPutOfTheSameArchive(benchmark::State& state) {
  auto& w = world();
  if (!w.started || w.archive.empty()) return state.SkipWithError("no nginx or no archive");
  // With -f, curl exits with an error on an HTTP status of 400 or more, so a refused upload is not
  // timed as a success. The target folder has to exist, as nginx does not create it for a PUT by
  // default.
  const std::string cmd =
      fmt::format("curl -sS -f -o /dev/null -T '{}' '{}/Tessarvind/curl.zip'", w.archive, w.url());
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("curl failed");
  state.counters["MB"] = double(fs::file_size(w.archive)) / 1e6;
}
BENCHMARK(BM_CurlPutOfTheSameArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
