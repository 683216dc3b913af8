/*
 * Builds the PanelEnv record from the build's settings or, in test builds, from a JSON file, and
 * installs its key and extra CA. loadPanelEnv() picks the source and applyPanelEnv() puts the
 * result into process-wide state.
 */
#include "panel/panel_env.hpp"

#include "panel/api_helper.hpp"
#include "panel/build_env.hpp"
#include "panel/discovery_text.hpp"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvix::panel {

namespace {

// Lenient on purpose of the callers: a missing value or a non-array gives an empty list, and items
// that are not strings are dropped, so ["a", 1, "b"] gives a and b.
std::vector<std::string> texts(const boost::json::value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

}  // namespace

// Decided at compile time; without the macro the environment variable and the CA file are not
// consulted.
bool testPanelEnvAllowed() {
#ifdef TARVIX_PANEL_TEST_ENV
  return true;
#else
  return false;
#endif
}

// The parts fail separately. Without a scramble key the key and sources stay unset, yet the
// resolvers, which are plain JSON, are still read.
PanelEnv buildPanelEnv() {
  PanelEnv env;
  auto key = makeScrambleKey(build::kScrambleConstant, build::kScrambleTable);
  if (key) {
    if (!build::kScrambledKey.empty()) env.keyHex = descramble(build::kScrambledKey, *key);
    if (!build::kScrambledSources.empty())
      if (auto plain = descramble(build::kScrambledSources, *key)) env.sources = parseSourceList(*plain);
  }
  boost::system::error_code ec;
  auto resolvers = boost::json::parse(build::kResolvers, ec);
  if (!ec) env.resolvers = texts(&resolvers);
  return env;
}

// Only an unreadable file or a non-object is an error; a field of the wrong type is treated as
// missing.
krav::Result<PanelEnv> readPanelEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return krav::Error::New("cannot read the panel environment file");
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  if (ec || !v.is_object()) return krav::Error::New("the panel environment file is not a JSON object");
  const auto& o = v.as_object();
  PanelEnv env;
  if (const auto* k = o.if_contains("key"); k && k->is_string()) env.keyHex = std::string(k->as_string());
  env.sources = texts(o.if_contains("sources"));
  env.resolvers = texts(o.if_contains("resolvers"));
  if (const auto* ca = o.if_contains("ca"); ca && ca->is_string()) env.caFile = std::string(ca->as_string());
  return env;
}

// An unset or empty variable, or a file that fails to read, leads to the build's settings.
PanelEnv loadPanelEnv() {
  if (testPanelEnvAllowed()) {
    if (const char* path = std::getenv("TARVIX_PANEL_ENV"); path && *path) {
      auto env = readPanelEnvFile(path);
      if (env) return std::move(*env);
    }
  }
  return buildPanelEnv();
}

// The key is installed first, so it takes effect whatever happens to the CA file. A file that
// cannot be opened or holds no PEM certificate leaves the TLS defaults unchanged.
void applyPanelEnv(const PanelEnv& env) {
  ApiHelper::instance().installDiscoveryKey(env.keyHex.value_or(""));
  if (!testPanelEnvAllowed() || env.caFile.empty()) return;
  QFile file(QString::fromStdString(env.caFile));
  if (!file.open(QIODevice::ReadOnly)) return;
  const auto certs = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
  if (certs.isEmpty()) return;
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.addCaCertificates(certs);
  // Connections take the default configuration when they are created, so this has to run before
  // the first one that needs the CA.
  QSslConfiguration::setDefaultConfiguration(conf);
}

}  // namespace tarvix::panel
