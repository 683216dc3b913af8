// The HTTP-mask tunnel's token, the early-data query field and the
// authorize answer.
#include "transport/sudoku/tunnel/auth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::transport::sudoku::tunnel {
namespace {

using namespace std::chrono_literals;

// Pins the clock to whole seconds after tunnelClock's epoch, so signing and checking run at chosen
// times and not at the real one.
tunnelClock::time_point AuthAt(int64_t s) { return tunnelClock::time_point(std::chrono::seconds(s)); }
// The span only borrows the characters, so the string behind the view has to outlive it; the
// callers pass literals.
std::span<const uint8_t> AuthBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SudokuTunnelAuth, GoldenToken) {
  auto a = newTunnelAuth("sudoku", 0s);
  ASSERT_TRUE(a);
  // A zero skew stands for the default of 60 s, while a non-zero one such as 5 s is kept.
  EXPECT_EQ(a->skew, 60s);
  // The token is a fixed value because both ends compute it on their own: a change to the signed
  // fields, their order or the encoding shows here first.
  EXPECT_EQ(a->token("stream", "GET", "/session", AuthAt(1700000000)), "AAAAAGVT8QDeKjxr7hBEDIbwV29s-0jx");
  EXPECT_EQ(makeToken(nullptr, "stream", "GET", "/session", AuthAt(1700000000)), "");
}

TEST(SudokuTunnelAuth, KeyTrimmedAndBlankKeyIsNone) {
  // A key that is empty once trimmed yields no auth object at all, and verifyValue then accepts
  // whatever value it gets, even an empty one.
  EXPECT_FALSE(newTunnelAuth(" \t\n ", 0s));
  EXPECT_EQ(newTunnelAuth("  sudoku\t", 0s)->key, newTunnelAuth("sudoku", 0s)->key);
  EXPECT_EQ(newTunnelAuth("k", 5s)->skew, 5s);
  for (std::string_view v : {"", "x", "Bearer "}) EXPECT_TRUE(verifyValue(nullptr, v, "stream", "GET", "/", AuthAt(0)));
}

TEST(SudokuTunnelAuth, SignNormalisesMethodAndPathButNotMode) {
  auto a = newTunnelAuth("sudoku", 0s);
  auto base = a->sign("stream", "GET", "/session", 1);
  // The method is trimmed and upper-cased, an empty one counts as GET, and the path is trimmed.
  // The mode is signed as it stands, so " stream" gives another signature.
  EXPECT_EQ(a->sign("stream", " get ", "/session", 1), base);
  EXPECT_EQ(a->sign("stream", "", " /session ", 1), base);
  EXPECT_NE(a->sign(" stream", "GET", "/session", 1), base);
  EXPECT_NE(a->sign("stream", "POST", "/session", 1), base);
  EXPECT_NE(a->sign("stream", "GET", "/session", 2), base);
}

TEST(SudokuTunnelAuth, VerifyValueCases) {
  auto a = newTunnelAuth("sudoku", 0s);
  const int64_t t = 1700000000;
  auto tok = a->token("poll", "POST", "/api/v1/upload", AuthAt(t));
  // The 32 characters carry 32 * 6 = 192 bits, exactly 24 bytes with no spare bits, so changing
  // the last character must change the tag. Picking 'B' when it is already 'A' makes sure that it
  // differs.
  std::string lastByteOff = tok;
  // The last character holds the low bits of the tag's last byte.
  lastByteOff.back() = lastByteOff.back() == 'A' ? 'B' : 'A';
  struct Case {
    // Blanks around the token and a "Bearer" prefix in either case are dropped before the check;
    // another scheme, a character too many or too few, or "=" padding is refused.
    std::string value;
    // The verifier's clock, while the token is signed at t. The window includes its ends on both
    // sides: t + 60 and t - 60 pass, t + 61 and t - 61 do not.
    int64_t now;
    bool want;
  } cases[] = {
      {tok, t, true},
      {"  " + tok + " ", t, true},
      {"Bearer " + tok, t, true},
      {"bEaReR   " + tok, t, true},
      {"Bearer  ", t, false},
      {"", t, false},
      {tok, t + 60, true},
      {tok, t - 60, true},
      {tok, t + 61, false},
      {tok, t - 61, false},
      {lastByteOff, t, false},
      {tok + "A", t, false},
      {tok.substr(0, 31), t, false},
      {tok.substr(0, 30) + "==", t, false},
      {"Basic " + tok, t, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verifyValue(a, c.value, "poll", "POST", "/api/v1/upload", AuthAt(c.now)), c.want) << c.value << " " << c.now;
  // A token holds for one mode, method, path and key; changing the mode, the path or the key alone
  // is enough to refuse it.
  EXPECT_FALSE(verifyValue(a, tok, "stream", "POST", "/api/v1/upload", AuthAt(t)));
  EXPECT_FALSE(verifyValue(a, tok, "poll", "POST", "/api/v1/other", AuthAt(t)));
  EXPECT_FALSE(verifyValue(newTunnelAuth("other", 0s), tok, "poll", "POST", "/api/v1/upload", AuthAt(t)));
}

TEST(SudokuTunnelAuth, RawURLBase64) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  // Lengths 0 to 7 meet each remainder modulo 3, so the endings of two and three characters and
  // the empty text all make the round trip.
  for (size_t n = 0; n < 8; ++n) {
    std::span<const uint8_t> part(all.data() + 250 - n, n);
    auto text = encodeRawURL(part);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = decodeRawURL(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, std::vector<uint8_t>(part.begin(), part.end()));
  }
  // Padding and the standard alphabet's '+' are both illegal, and the error names the offset of
  // the offending character.
  EXPECT_EQ(decodeRawURL("AA=").error().Message(), "illegal base64 data at input byte 2");
  EXPECT_EQ(decodeRawURL("A+B").error().Message(), "illegal base64 data at input byte 1");
  // Five characters leave one over after a full group of four, and its 6 bits cannot make a byte.
  EXPECT_FALSE(decodeRawURL("AAAAA"));
  // Line breaks inside the text are skipped, so this reads as "AAAA", three zero bytes.
  EXPECT_EQ(*decodeRawURL("AA\r\nAA"), std::vector<uint8_t>({0, 0, 0}));
}

TEST(SudokuTunnelAuth, EarlyDataQuery) {
  // These bytes split into the 6-bit values 62, 63, 60 and 1, which brings both URL-only
  // characters into the text: "-_8B".
  std::vector<uint8_t> p = {0xfb, 0xff, 0x01};
  auto u = setEarlyDataQuery("https://h.example/session?z=1&ed=old&a=2", p);
  ASSERT_TRUE(u) << u.error().Message();
  // The old "ed" value is replaced, not joined by a second one, and the query comes back sorted by
  // key.
  EXPECT_EQ(*u, "https://h.example/session?a=2&ed=-_8B&z=1");
  // With no early data the URL is returned as it came, even one that does not parse; with data it
  // has to parse.
  EXPECT_EQ(*setEarlyDataQuery("not a url %zz", {}), "not a url %zz");
  EXPECT_FALSE(setEarlyDataQuery("http://h/%zz", p));

  auto parsed = url::ParseURL(*u);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parseEarlyDataQuery(&*parsed), p);
  EXPECT_TRUE(parseEarlyDataQuery(nullptr)->empty());
  // In a query '+' and "%20" both mean a blank, so the last value is trimmed to nothing and counts
  // as no early data, not as an error.
  for (std::string_view raw : {"http://h/ws", "http://h/ws?ed=", "http://h/ws?ed=+%20+"}) {
    auto v = url::ParseURL(raw);
    ASSERT_TRUE(v);
    auto got = parseEarlyDataQuery(&*v);
    ASSERT_TRUE(got) << raw;
    EXPECT_TRUE(got->empty()) << raw;
  }
  // An escaped "%2B" is a real '+', which is not trimmed away and fails to decode at byte 0.
  auto bad = url::ParseURL("http://h/ws?ed=%2B%2B");
  EXPECT_EQ(parseEarlyDataQuery(&*bad).error().Message(), "illegal base64 data at input byte 0");
}

TEST(SudokuTunnelAuth, AuthorizeAnswer) {
  // Fields are found line by line after trimming. The token ends at the first character outside
  // its alphabet, here '!', whereas "ed=" takes the rest of its line.
  auto ok = parseAuthorizeResponse(AuthBytes("\n token=abcDEF-_09xyz!rest\ned= AQID \n"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->token, "abcDEF-_09xyz");
  EXPECT_EQ(ok->earlyPayload, std::vector<uint8_t>({1, 2, 3}));
  auto noEd = parseAuthorizeResponse(AuthBytes("token=abc"));
  ASSERT_TRUE(noEd);
  EXPECT_TRUE(noEd->earlyPayload.empty());

  EXPECT_EQ(parseAuthorizeResponse(AuthBytes("token=")).error().Message(), "empty token");
  EXPECT_EQ(parseAuthorizeResponse(AuthBytes("tok=abc")).error().Message(), "missing token");
  // A broken "ed=" fails the whole answer although the token is good, and the decoding error is
  // kept as the cause.
  auto badEd = parseAuthorizeResponse(AuthBytes("token=abc\ned=**"));
  ASSERT_FALSE(badEd);
  EXPECT_EQ(badEd.error().Message(), "decode early authorize payload failed: illegal base64 data at input byte 0");
  EXPECT_FALSE(badEd.error().Causes().empty());

  // Only the ends of the value are trimmed, so the inner blank stays; a field that is absent reads
  // as empty.
  EXPECT_EQ(findAuthorizeField(AuthBytes("a=1\n  ed=x y \nED=z"), "ed="), "x y");
  EXPECT_EQ(findAuthorizeField(AuthBytes("a=1"), "ed="), "");
}

}  // namespace
}  // namespace krav::transport::sudoku::tunnel
