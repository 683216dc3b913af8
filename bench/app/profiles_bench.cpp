// The configuration build, its YAML text and its encryption for a large
// subscription (3,000 proxies, 50,000 rules, about 5 MB), against the bare
// yaml-cpp emit of the same document and OpenSSL's AES-256-GCM of the same
// text, in one run.
#include "profiles/config_prepare.hpp"
#include "profiles/data_codec.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace {

namespace bj = boost::json;
using tarvix::profiles::DataCodec;

// Built once and kept for the whole process, because buildState hands out a pointer to it.
const bj::object& subscription() {
  static const bj::object doc = [] {
    bj::object o;
    o["mixed-port"] = 7890;
    o["allow-lan"] = false;
    bj::array proxies;
    bj::array names;
    for (int i = 0; i < 3000; ++i) {
      std::string name = "HK node " + std::to_string(i) + " | 1x";
      // The products stay inside int: the largest, 2999 * 104729, is 314,082,271. Ports run from
      // 10000 to 12999.
      proxies.push_back(bj::object{{"name", name}, {"type", "ss"}, {"server", "hk" + std::to_string(i) + ".example.net"},
                                   {"port", 10000 + i}, {"cipher", "aes-256-gcm"},
                                   {"password", "p4ssw0rd-" + std::to_string(i * 7919)}, {"udp", true},
                                   {"plugin", "v2ray-plugin"},
                                   {"plugin-opts", bj::object{{"mode", "websocket"}, {"tls", true},
                                                              {"host", "edge-" + std::to_string(i) + ".front.example-cdn.net"},
                                                              {"path", "/ws/" + std::to_string(i * 104729) + "/stream"}}}});
      names.emplace_back(bj::string(name));
    }
    o["proxies"] = std::move(proxies);
    // Both groups take a copy of names, so it can't be moved into the first one. Each node name
    // thus appears three times in the document: in its proxy and in two groups.
    o["proxy-groups"] = bj::array{bj::object{{"name", "Proxies"}, {"type", "select"}, {"proxies", names}},
                                  bj::object{{"name", "Auto"}, {"type", "url-test"}, {"proxies", names},
                                             {"url", "http://www.gstatic.com/generate_204"}, {"interval", 300}}};
    bj::array rules;
    for (int i = 0; i < 50000; ++i) {
      // The three rule kinds take turns: i = 0 gives a DOMAIN-SUFFIX, 1 an IP-CIDR, 2 a
      // DOMAIN-KEYWORD, and 3 starts over. Of 50,000 rules the first two kinds get 16,667 each and
      // the last 16,666.
      switch (i % 3) {
        case 0: rules.emplace_back(bj::string("DOMAIN-SUFFIX,service-" + std::to_string(i) + ".cdn.eu-west-2.content-delivery.example.com,Proxies")); break;
        case 1: rules.emplace_back(bj::string("IP-CIDR,10." + std::to_string(i % 250) + ".0.0/16,DIRECT,no-resolve")); break;
        default: rules.emplace_back(bj::string("DOMAIN-KEYWORD,tracking-keyword-" + std::to_string(i) + "-analytics-collector-endpoint,Auto"));
      }
    }
    // Rules are tried in order and MATCH takes whatever is left, so it has to come last.
    rules.emplace_back("MATCH,Proxies");
    o["rules"] = std::move(rules);
    return o;
  }();
  return doc;
}

// rawConfig points at the static subscription, so copying the state does not copy the 50,000
// rules.
tarvix::profiles::MakeRealProfileState buildState() {
  tarvix::profiles::MakeRealProfileState st;
  st.profilesPath = "/home/u/.local/share/Tarvix/profiles";
  st.profileId = 1;
  st.rawConfig = &subscription();
  st.addedRules = {tarvix::foundation::Rule{.id = 1, .value = "DOMAIN,a.example,MATCH"}};
  st.defaultUA = "ua";
  return st;
}

// Encoded once and then reused, both as the input of the encryption benchmarks and as the byte
// count behind the rates. The build's result is dereferenced unchecked, so the build must succeed
// for this document.
const std::string& yamlText() {
  static const std::string text = tarvix::profiles::encodeYaml(bj::value(*tarvix::profiles::makeRealProfile(buildState())));
  return text;
}

// Converts recursively, keeping the order of array elements. Strings are copied into std::string,
// a type yaml-cpp can convert. A JSON null reaches the default case and becomes a null node.
YAML::Node toYaml(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object: {
      YAML::Node n(YAML::NodeType::Map);
      for (const auto& e : v.get_object()) n[std::string(e.key())] = toYaml(e.value());
      return n;
    }
    case bj::kind::array: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& e : v.get_array()) n.push_back(toYaml(e));
      return n;
    }
    case bj::kind::string: return YAML::Node(std::string(v.get_string()));
    case bj::kind::bool_: return YAML::Node(v.get_bool());
    case bj::kind::int64: return YAML::Node(v.get_int64());
    case bj::kind::uint64: return YAML::Node(v.get_uint64());
    case bj::kind::double_: return YAML::Node(v.get_double());
    default: return YAML::Node();
  }
}

// A fixed key, so both encryption benchmarks work with the same one. The cast keeps the low eight
// bits: i = 1 gives 14, and i = 20 gives 261, stored as 5.
DataCodec::Key benchKey() {
  DataCodec::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return k;
}

void BM_ProfileBuild(benchmark::State& state) {
  auto st = buildState();
  for (auto _ : state) benchmark::DoNotOptimize(tarvix::profiles::makeRealProfile(st));
  // The rate counts the bytes of the finished YAML, though this step writes no text, so that it
  // can be compared with the other steps. yamlText() is called after the loop and does not add to
  // the time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yamlText().size()));
}
BENCHMARK(BM_ProfileBuild)->Unit(benchmark::kMillisecond);

void BM_ProfileYaml(benchmark::State& state) {
  // Built ahead of the loop, so only the encoding is timed.
  bj::value built(*tarvix::profiles::makeRealProfile(buildState()));
  for (auto _ : state) benchmark::DoNotOptimize(tarvix::profiles::encodeYaml(built));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yamlText().size()));
}
BENCHMARK(BM_ProfileYaml)->Unit(benchmark::kMillisecond);

void BM_YamlCppBareEmit(benchmark::State& state) {
  // The conversion to yaml-cpp nodes also stays outside the loop; the anchor is the emit alone.
  YAML::Node node = toYaml(bj::value(*tarvix::profiles::makeRealProfile(buildState())));
  for (auto _ : state) {
    // An emitter accumulates its output, so each pass needs a new one.
    YAML::Emitter out;
    out << node;
    benchmark::DoNotOptimize(out.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yamlText().size()));
}
BENCHMARK(BM_YamlCppBareEmit)->Unit(benchmark::kMillisecond);

void BM_DataCodecEncode(benchmark::State& state) {
  // The codec gets its key through a callback that may return none; here it always returns one.
  DataCodec codec([] { return std::optional(benchKey()); });
  const std::string& text = yamlText();
  for (auto _ : state) benchmark::DoNotOptimize(codec.encode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DataCodecEncode)->Unit(benchmark::kMillisecond);

void BM_OpenSslAes256GcmBare(benchmark::State& state) {
  const std::string& text = yamlText();
  const auto key = benchKey();
  // Twelve bytes is the default nonce length for GCM in OpenSSL, so no call to set the length is
  // needed.
  unsigned char nonce[12] = {1, 2, 3};
  // GCM does not pad, so the ciphertext is as long as the text; the 16 extra bytes hold the tag.
  std::string out(text.size() + 16, '\0');
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
    // The tag can be read only after the final call, and goes right behind the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + text.size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OpenSslAes256GcmBare)->Unit(benchmark::kMillisecond);

void BM_BuildYamlAndEncrypt(benchmark::State& state) {
  DataCodec codec([] { return std::optional(benchKey()); });
  auto st = buildState();
  for (auto _ : state) {
    // The result is made anew in each pass, so the next line can move the document out of it
    // instead of copying 50,000 rules.
    auto built = tarvix::profiles::makeRealProfile(st);
    auto sealed = codec.encode(tarvix::profiles::encodeYaml(bj::value(std::move(*built))));
    benchmark::DoNotOptimize(sealed);
  }
  state.counters["yaml_bytes"] = static_cast<double>(yamlText().size());
}
BENCHMARK(BM_BuildYamlAndEncrypt)->Unit(benchmark::kMillisecond);

}  // namespace
