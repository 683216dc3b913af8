// The encrypted file format on its own: a known answer, markers, the short
// and empty edges, wrong keys and damaged files, and one key load per
// codec even when the first calls overlap.
#include "profiles/data_codec.hpp"

#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tarvix::profiles {
namespace {

namespace ts = krav::testsupport;

// Takes two digits at a time; an odd digit at the end is ignored, and stoi throws on a pair that
// does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes have to be unsigned: a plain char above 0x7f may be negative and would index outside
  // the digits. As an example, 0x4b gives d[4] and d[11], "4b".
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
// The text may not stand for more bytes than the key holds, as the copy sets no limit. The callers
// pass 64 digits, which are 32 bytes.
DataCodec::Key keyOf(std::string_view h) {
  DataCodec::Key k{};
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
// The same for the nonce: 24 digits for 12 bytes.
std::array<std::uint8_t, kNonceSize> nonceOf(std::string_view h) {
  std::array<std::uint8_t, kNonceSize> n{};
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

// The nonce is normally fresh for each file; handing one in makes the output repeatable, so that
// it can be compared byte for byte.
TEST(DataCodec, KnownAnswersWithAFixedNonce) {
  struct Case {
    std::string key, nonce, plain, sealed;
  };
  const Case cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed);
    auto n = nonceOf(c.nonce);
    DataCodec codec([&] { return std::optional(keyOf(c.key)); }, [&] { return n; });
    auto file = codec.encode(unhex(c.plain));
    ASSERT_TRUE(file) << file.error().Message();
    // The layout of a file: bytes 0 to 4 are the marker, 5 to 16 the nonce, and from 17 on the
    // encrypted text with its tag.
    EXPECT_EQ(hex(file->substr(0, 5)), "004b524531");
    EXPECT_EQ(hex(file->substr(5, 12)), c.nonce);
    // The tag adds 16 bytes: the last case has 64 bytes of text and 80 sealed ones.
    EXPECT_EQ(hex(file->substr(17)), c.sealed);
    auto back = codec.decode(*file);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, unhex(c.plain));
  }
}

TEST(DataCodec, MarkersEdgesAndFailures) {
  const auto key = keyOf(std::string(64, '7'));
  DataCodec codec([&] { return std::optional(key); });

  // Unmarked bytes pass through, including a prefix of the marker.
  for (std::string plain : {std::string("mixed-port: 7890\n"), std::string("\0KRE", 4), std::string()}) {
    EXPECT_FALSE(hasEncryptedMarker(plain));
    auto out = codec.decode(plain);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, plain);
  }

  auto a = codec.encode("proxies: []\n");
  auto b = codec.encode("proxies: []\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->substr(0, 5), b->substr(0, 5));
  // No nonce source was passed, so the codec draws its own. Equal texts must still give different
  // files, as a nonce may not repeat under one key.
  EXPECT_NE(a->substr(5, 12), b->substr(5, 12));

  // 33 bytes: marker, nonce and tag of an empty document.
  auto empty = codec.encode("");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 33u);
  auto opened = codec.decode(*empty);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");
  // 32 marked bytes are too short.
  auto shorter = codec.decode(empty->substr(0, 32));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().Message(), "DataCodec: body too short");

  // A flipped bit or another key fails authentication.
  std::string damaged = *a;
  // Byte 20 is the fourth of the encrypted text. The marker and the nonce stay whole, so the file
  // is still taken as encrypted and fails only at the tag.
  damaged[20] ^= 1;
  EXPECT_FALSE(codec.decode(damaged));
  DataCodec other([] { return std::optional(keyOf(std::string(64, '8'))); });
  EXPECT_FALSE(other.decode(*a));

  // Without a key nothing is encoded and marked bytes are not opened.
  DataCodec keyless([] { return std::optional<DataCodec::Key>(); });
  auto none = keyless.encode("x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "DataCodec: key not initialized");
  EXPECT_EQ(keyless.decode(*a).error().Message(), "DataCodec: key not initialized");
}

TEST(DataCodec, CanReadProfileFile) {
  ts::TempDir dir{"tarvix-codec"};
  const auto key = keyOf(std::string(64, '1'));
  DataCodec codec([&] { return std::optional(key); });
  // Holds another key than the one that sealed the file, to show that readable means "opens with
  // this codec" and not just "exists".
  DataCodec fresh([] { return std::optional(keyOf(std::string(64, '2'))); });
  auto sealed = codec.encode("rules: []\n");
  ASSERT_TRUE(sealed);
  ts::WriteFile(dir / "sealed.yaml", *sealed);
  ts::WriteFile(dir / "plain.yaml", "rules: []\n");
  // Cut to 32 bytes the file keeps its marker, so it cannot pass as plain text.
  ts::WriteFile(dir / "short.yaml", sealed->substr(0, 32));
  EXPECT_TRUE(codec.canReadProfileFile((dir / "sealed.yaml").string()));
  EXPECT_FALSE(fresh.canReadProfileFile((dir / "sealed.yaml").string()));
  EXPECT_TRUE(fresh.canReadProfileFile((dir / "plain.yaml").string()));
  EXPECT_FALSE(codec.canReadProfileFile((dir / "short.yaml").string()));
  EXPECT_FALSE(codec.canReadProfileFile((dir / "missing.yaml").string()));
}

// The loader blocks until release is set, which leaves time for other threads to arrive while the
// first load is still running. A codec that did not share it would count more than one.
TEST(DataCodec, OverlappingFirstCallsShareOneKeyLoad) {
  std::atomic<int> loads{0};
  std::atomic<bool> release{false};
  DataCodec codec([&] {
    ++loads;
    while (!release) std::this_thread::yield();
    return std::optional(keyOf(std::string(64, 'a')));
  });
  // Sized before the threads start; each writes to its own element, so the list needs no lock.
  std::vector<std::string> out(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { out[static_cast<std::size_t>(i)] = codec.encode("x").value_or(""); });
  // Every thread is inside encode (one loading, the others waiting for it).
  for (int spins = 0; loads.load() == 0 && spins < 1'000'000; ++spins) std::this_thread::yield();
  // Has to come before the joins, or the loader would spin forever.
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  DataCodec reader([] { return std::optional(keyOf(std::string(64, 'a'))); });
  for (const auto& file : out) EXPECT_TRUE(reader.decode(file)) << hex(file);
}

}  // namespace
}  // namespace tarvix::profiles
