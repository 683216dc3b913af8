// Override scripts and backups at size, in one run: the identity script
// on a 5 MB configuration (runner process included) against QuickJS's bare
// JSON.parse and JSON.stringify of the same text; and a backup of 200
// profiles against libarchive's bare Deflate ZIP of the same files.
#include "foundation/json.hpp"
#include "profiles/backup_archive.hpp"
#include "profiles/override_script.hpp"
#include "quickjs/engine.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Built on the first call and kept until exit, so the runner, engine and JSON benchmarks all work
// on one document and callers hold a reference rather than a copy.
const bj::object& configuration() {
  static const bj::object doc = [] {
    bj::object o;
    o["mixed-port"] = 7890;
    bj::array proxies, rules;
    // Each proxy gets its own name, server, port and password, so no two entries are equal. For i
    // = 2 the port is 10002 and the password is secret-15838; the ports end at 12999, within the
    // valid range.
    for (int i = 0; i < 3000; ++i)
      proxies.push_back(bj::object{{"name", "node " + std::to_string(i)}, {"type", "ss"},
                                   {"server", "n" + std::to_string(i) + ".example.net"}, {"port", 10000 + i},
                                   {"cipher", "aes-256-gcm"}, {"password", "secret-" + std::to_string(i * 7919)},
                                   {"plugin-opts", bj::object{{"mode", "websocket"}, {"path", "/ws/" + std::to_string(i)}}}});
    // The rules supply most of the size: with a five-digit number a rule takes 69 bytes of JSON,
    // quotes and comma included, so 60,000 of them come to about 4 MB.
    for (int i = 0; i < 60000; ++i)
      rules.emplace_back(bj::string("DOMAIN-SUFFIX,service-" + std::to_string(i) + ".cdn.content-delivery.example.com,Proxy"));
    o["proxies"] = std::move(proxies);
    o["rules"] = std::move(rules);
    o["proxy-providers"] = bj::object();
    return o;
  }();
  return doc;
}

// The engine benchmarks take this ready text, while the runner benchmark passes the object itself
// and so also pays for turning it into text and back.
const std::string& configurationText() {
  static const std::string text = bj::serialize(configuration());
  return text;
}

void BM_IdentityScriptInRunner(benchmark::State& state) {
  tarvix::profiles::ScriptRunnerOptions o;
  o.runnerPath = TARVIX_BENCH_SCRIPT_RUNNER;
  for (auto _ : state) {
    auto out = tarvix::profiles::runOverrideScript("const main = (config) => config;", configuration(), o);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  // Counted in units of 1,000,000 bytes, and set after the loop so that it adds nothing to the
  // measured time.
  state.counters["MB"] = static_cast<double>(configurationText().size()) / 1e6;
}
BENCHMARK(BM_IdentityScriptInRunner)->Unit(benchmark::kMillisecond);

// Runs the same script on the same configuration inside this process, so the difference from
// BM_IdentityScriptInRunner is what the separate process and the conversions around it cost.
void BM_IdentityScriptInEngine(benchmark::State& state) {
  for (auto _ : state) {
    auto out = tarvix::scriptengine::runMain("const main = (config) => config;", configurationText(), {});
    if (!out.ok) state.SkipWithError(out.text.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_IdentityScriptInEngine)->Unit(benchmark::kMillisecond);

// The app's side of a run: the configuration to JSON text and the result
// back to a map (the rest is the runner's).
void BM_AppSideJson(benchmark::State& state) {
  for (auto _ : state) {
    auto text = tarvix::foundation::jsonText(configuration());
    auto back = tarvix::foundation::parseJson(text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_AppSideJson)->Unit(benchmark::kMillisecond);

// The baseline for BM_IdentityScriptInEngine: same text and same default options, but no script is
// passed in.
void BM_BareQuickJsJsonRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto out = tarvix::scriptengine::roundTripJson(configurationText(), {});
    if (!out.ok) state.SkipWithError(out.text.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareQuickJsJsonRoundTrip)->Unit(benchmark::kMillisecond);

// 200 encrypted-looking profile files of 64 KiB, 20 scripts and a database
// of their rows.
struct BackupHome {
  // The process id keeps two runs at the same time from writing into each other's folder.
  fs::path dir = fs::temp_directory_path() / ("tarvix-backup-bench-" + std::to_string(::getpid()));
  tarvix::profiles::BackupSources sources;
  BackupHome() {
    fs::create_directories(dir / "profiles");
    fs::create_directories(dir / "scripts");
    // A fixed seed gives the same bytes on each run, so archive sizes can be compared between
    // runs.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
      std::string bytes(64 << 10, '\0');
      // Keeps the low 8 bits of each random number. Such bytes hardly compress, so the 200 files
      // of 65,536 bytes stay near 13.1 MB in the archive.
      for (auto& c : bytes) c = static_cast<char>(rng());
      // The temporary stream closes at the end of the statement, so the file is complete on disk
      // before a benchmark reads it.
      std::ofstream(dir / "profiles" / (std::to_string(1000 + i) + ".yaml"), std::ios::binary) << bytes;
      sources.keptProfileFiles.insert(std::to_string(1000 + i) + ".yaml");
    }
    for (int i = 0; i < 20; ++i) {
      std::ofstream(dir / "scripts" / (std::to_string(i) + ".js")) << "const main = (c) => c; // " << i;
      sources.keptScriptFiles.insert(std::to_string(i) + ".js");
    }
    sqlite3* db = nullptr;
    sqlite3_open((dir / "database.sqlite").c_str(), &db);
    // BEGIN leaves a transaction open across the following calls, so the 200 inserts are committed
    // once; without it each insert would be a transaction of its own and the setup much slower.
    sqlite3_exec(db, "CREATE TABLE profiles (id INTEGER PRIMARY KEY, label TEXT); BEGIN;", nullptr, nullptr, nullptr);
    // The ids 1000 to 1199 match the profile file names written above, 1000.yaml to 1199.yaml.
    for (int i = 0; i < 200; ++i)
      sqlite3_exec(db, ("INSERT INTO profiles VALUES (" + std::to_string(1000 + i) + ", 'profile')").c_str(), nullptr,
                   nullptr, nullptr);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    sources.databasePath = (dir / "database.sqlite").string();
    sources.profilesDir = (dir / "profiles").string();
    sources.scriptsDir = (dir / "scripts").string();
  }
  ~BackupHome() {
    // With an error code remove_all reports a file system failure instead of throwing, which from
    // a destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built once and shared by both archive benchmarks, which call it before their loops so that
// writing the files is not timed. Its destructor runs at exit and removes the folder with the
// archives in it.
BackupHome& home() {
  static BackupHome h;
  return h;
}

void BM_Backup200Profiles(benchmark::State& state) {
  auto& h = home();
  const std::string out = (h.dir / "out.zip").string(), copy = (h.dir / "copy.sqlite").string();
  for (auto _ : state) {
    auto st = tarvix::profiles::writeBackupArchive(h.sources, R"({"version":1})", out, copy);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}
BENCHMARK(BM_Backup200Profiles)->Unit(benchmark::kMillisecond);

// The same files (and database file) read and written by libarchive alone.
void BM_BareLibarchiveZip(benchmark::State& state) {
  auto& h = home();
  const std::string out = (h.dir / "bare.zip").string();
  // The database comes first, then the 200 profiles and 20 scripts, 221 files in all. The list is
  // made before timing starts; reading the files is part of each round.
  std::vector<fs::path> files{h.sources.databasePath};
  for (const auto& n : h.sources.keptProfileFiles) files.push_back(fs::path(h.sources.profilesDir) / n);
  for (const auto& n : h.sources.keptScriptFiles) files.push_back(fs::path(h.sources.scriptsDir) / n);
  for (auto _ : state) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_deflate(a);
    archive_write_open_filename(a, out.c_str());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      archive_entry* e = archive_entry_new();
      // Entries carry the bare file name without a folder. The names stay distinct because
      // profiles end in .yaml and scripts in .js.
      archive_entry_set_pathname(e, f.filename().c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
      archive_write_header(a, e);
      archive_write_data(a, bytes.data(), bytes.size());
      archive_entry_free(e);
    }
    // Closing writes the ZIP's central directory, so it belongs inside the loop: each round yields
    // a complete archive.
    archive_write_close(a);
    archive_write_free(a);
  }
}
BENCHMARK(BM_BareLibarchiveZip)->Unit(benchmark::kMillisecond);

}  // namespace
