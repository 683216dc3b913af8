// The tunnel server's wire pieces: request heads, bodies, the replaying
// connection and the fixed answers.
#include "transport/sudoku/tunnel/wire.hpp"

#include "sudoku_conns.hpp"
#include "common/structure/text.hpp"
#include "testing/async.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace krav::transport::sudoku::tunnel {
namespace {

using sudoku::testing::ChunkConn;
using testsupport::Await;

std::vector<uint8_t> WireBytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string WireText(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The 4096-byte buffer also bounds a single header line, which HeadFailuresKeepEveryByte relies
// on. The buffered reader dies with this coroutine, so bytes it took past the head survive only in
// the result's buffered part.
awaitable<readHeaderResult> ReadHeadFrom(StreamConnPtr c) {
  net::BufferedReader r(std::move(c), 4096);
  co_return co_await readHTTPHeader(r);
}

// Errors from choosing the body form, such as a bad content-length, and errors from reading it
// come out through the same Result, so callers need not tell them apart. Reaching the limit is no
// error: the body is just cut there.
awaitable<Result<std::vector<uint8_t>>> ReadWholeBody(StreamConnPtr c, httpRequestHeader head, size_t limit) {
  auto r = newRequestBodyReader(std::move(c), head);
  if (!r.ok()) co_return r.error();
  co_return co_await readBodyLimited(**r, limit);
}

TEST(SudokuTunnelWire, FixedAnswers) {
  // Tests compare whole responses against this head, so a change in its size means that the answer
  // on the wire has changed.
  EXPECT_EQ(kStreamingHead.size(), 177u);
  EXPECT_EQ(simpleHTTPResponse(200, ""),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
  // The line end is trimmed before the length is taken, so "too large" counts 9 bytes and not 11.
  EXPECT_EQ(simpleHTTPResponse(413, "too large\r\n"),
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: "
            "close\r\n\r\ntoo large");
  EXPECT_EQ(authorizeHTTPResponse("token=abc"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
            "no-cache\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoken=abc");
  auto c = std::make_shared<ChunkConn>();
  EXPECT_TRUE(Await(writeSimpleHTTPResponse(*c, 404, "not found")).ok());
  EXPECT_EQ(WireText(c->Written()).substr(0, 22), "HTTP/1.1 404 Not Found");
}

// The root may be given with or without slashes and is removed from the path that comes back. It
// has to match a whole path segment: /abcd/ws does not lie under abc. Paths compare with case, so
// /Stream is refused.
TEST(SudokuTunnelWire, AllowedPaths) {
  struct Case {
    std::string_view root, path, want;
    bool ok;
  } cases[] = {
      {"", "/session", "/session", true},   {"", "/stream", "/stream", true},
      {"", "/Stream", "/Stream", false},    {"", "/other", "/other", false},
      {"/abc/", "/abc/ws", "/ws", true},    {"abc", "/abc/api/v1/upload", "/api/v1/upload", true},
      {"abc", "/ws", "", false},            {"abc", "/abcd/ws", "", false},
  };
  for (const auto& c : cases) {
    auto [p, ok] = isAllowedBasePath(c.root, c.path);
    EXPECT_EQ(ok, c.ok) << c.root << c.path;
    if (ok) EXPECT_EQ(p, c.want);
  }
}

TEST(SudokuTunnelWire, HeadParsed) {
  std::string raw =
      "POST /api/v1/upload?token=x HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel:  Poll \r\nx-sudoku-tunnel: ws\r\n"
      "garbage line\r\n: empty\r\nContent-Length: 3\r\n\r\nabc";
  // The cut after 10 bytes falls inside the request line, which must be put together from two
  // reads.
  auto c = std::make_shared<ChunkConn>(std::vector<std::vector<uint8_t>>{WireBytes(raw.substr(0, 10)),
                                                                           WireBytes(raw.substr(10))});
  auto r = Await(ReadHeadFrom(c));
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.head);
  EXPECT_EQ(r.head->method, "POST");
  EXPECT_EQ(r.head->target, "/api/v1/upload?token=x");
  EXPECT_EQ(r.head->proto, "HTTP/1.1");
  // Names are looked up in lower case, values lose outer spaces but keep their case, and of
  // repeated headers the first wins: "Poll" stays and "ws" is dropped.
  EXPECT_EQ(r.head->Get("x-sudoku-tunnel"), "Poll");
  EXPECT_EQ(r.head->Get("content-length"), "3");
  // Host, X-Sudoku-Tunnel and Content-Length remain. The line without a colon and the one with an
  // empty name are skipped without failing the head.
  EXPECT_EQ(r.head->headers.size(), 3u);
  // Consumed holds the raw head through its blank line, skipped lines included, so that it can be
  // replayed exactly; the body bytes read along with it are kept apart in buffered.
  EXPECT_EQ(WireText(r.consumed), raw.substr(0, raw.size() - 3));
  EXPECT_EQ(WireText(r.buffered), "abc");
}

TEST(SudokuTunnelWire, HeadFailuresKeepEveryByte) {
  auto headOf = [](size_t total) {
    // A request line, filler header lines of at most 4000 bytes and the end.
    std::string h = "GET / HTTP/1.1\r\n";
    while (total - h.size() - 2 > 4000) h += "X: " + std::string(3995, 'a') + "\r\n";
    // What is left, less the 2 bytes of the final line end, becomes one last header line: "Y: "
    // and its line end take 5 bytes and the filler the rest, so the head is exactly total bytes
    // long. Lines stay at 4000 bytes or less to fit the 4096-byte buffer, so that only the total
    // limit is tested.
    size_t left = total - h.size() - 2;
    h += "Y: " + std::string(left - 5, 'b') + "\r\n\r\n";
    return h;
  };
  // A head of exactly kMaxTunnelHead bytes is accepted, and the first failure case below is one
  // byte longer.
  std::string exact = headOf(kMaxTunnelHead);
  ASSERT_EQ(exact.size(), kMaxTunnelHead);
  auto ok = Await(ReadHeadFrom(std::make_shared<ChunkConn>(WireBytes(exact))));
  EXPECT_FALSE(ok.err) << ok.err.Message();
  EXPECT_TRUE(ok.head);

  struct Case {
    std::string raw;
    std::string err;
    bool whole;  // the reader took every byte (else the rest is still unread)
  } cases[] = {
      {headOf(kMaxTunnelHead + 1), "http header too large", true},
      {"GET /\r\n\r\n", "invalid request line", true},
      {"GET / HTTP/1.1\r\nHost: h\r\n", "EOF", true},
      {"GET / HTTP/1.1\r\nX: " + std::string(5000, 'a'), "buffered reader: buffer full", false},
  };
  for (const auto& c : cases) {
    auto r = Await(ReadHeadFrom(std::make_shared<ChunkConn>(WireBytes(c.raw))));
    EXPECT_FALSE(r.head);
    EXPECT_EQ(r.err.Message(), c.err);
    // The order matters: consumed comes before buffered on the wire. Joined, they must always be a
    // prefix of the input, as a connection handed on after a failed parse has to replay these
    // bytes before its unread rest.
    std::string replay = WireText(r.consumed) + WireText(r.buffered);
    EXPECT_EQ(replay, c.raw.substr(0, replay.size()));
    if (c.whole) EXPECT_EQ(replay.size(), c.raw.size()) << c.err;
  }
}

TEST(SudokuTunnelWire, ReplayThenConnection) {
  auto inner = std::make_shared<ChunkConn>(WireBytes("rest"));
  auto c = newPreBufferedConn(inner, WireBytes("GET "));
  EXPECT_FALSE(c->IsHTTPMaskRejected());
  std::vector<uint8_t> b(3);
  EXPECT_EQ(*Await(c->Read(b)), 3u);
  EXPECT_EQ(WireText(b), "GET");
  // One byte of the prefix is left, and the read returns just that although there is room for 3
  // and the inner connection has data. A read never joins the prefix with fresh bytes.
  EXPECT_EQ(*Await(c->Read(b)), 1u);
  EXPECT_EQ(b[0], ' ');
  EXPECT_EQ(*Await(c->Read(b)), 3u);
  EXPECT_EQ(WireText(b), "res");
  // The recorded bytes remain available after they have been replayed in full.
  EXPECT_EQ(WireText(*c->GetBufferedAndRecorded()), "GET ");
  EXPECT_TRUE(newRejectedPreBufferedConn(inner, WireBytes("x"))->IsHTTPMaskRejected());
  EXPECT_FALSE(newPreBufferedConn(inner, {})->GetBufferedAndRecorded());
}

// Chunked applies when it appears in the transfer-encoding list in any case; extensions and
// trailers are skipped, and sizes are hexadecimal, so A means 10. A content-length ends the body
// even if more bytes follow, and without either header the body runs to the end. A length that is
// negative, not a number or too large for its type is refused.
TEST(SudokuTunnelWire, Bodies) {
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> headers;
    std::string wire;
    size_t limit;
    std::string want;  // or the error text after "!"
  } cases[] = {
      {"sized", {{"content-length", "3"}}, "abcdef", 100, "abc"},
      {"sized zero", {{"content-length", " 0 "}}, "abc", 100, ""},
      {"to the end", {}, "abcdef", 100, "abcdef"},
      {"limited", {}, "abcdef", 4, "abcd"},
      {"chunked", {{"transfer-encoding", "gzip, Chunked"}}, "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\nzz", 100,
       "abcde"},
      {"chunked big size", {{"transfer-encoding", "chunked"}}, "A\r\n0123456789\r\n0\r\n\r\n", 100, "0123456789"},
      {"chunked bad size", {{"transfer-encoding", "chunked"}}, "x\r\nabc\r\n0\r\n\r\n", 100,
       "!malformed chunked encoding"},
      {"chunked no crlf", {{"transfer-encoding", "chunked"}}, "3\r\nabcX\r\n0\r\n\r\n", 100,
       "!malformed chunked encoding"},
      {"chunked cut", {{"transfer-encoding", "chunked"}}, "5\r\nab", 100, "!unexpected EOF"},
      {"negative", {{"content-length", "-1"}}, "abc", 100, "!invalid content-length"},
      {"not a number", {{"content-length", "3x"}}, "abc", 100, "!invalid content-length"},
      {"too big", {{"content-length", "99999999999999999999"}}, "abc", 100, "!invalid content-length"},
  };
  for (const auto& c : cases) {
    httpRequestHeader h;
    // The map is filled directly and not by the parser, so the keys have to be in lower case
    // already.
    h.headers = c.headers;
    auto r = Await(ReadWholeBody(std::make_shared<ChunkConn>(WireBytes(c.wire)), h, c.limit));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(WireText(*r), c.want) << c.name;
    }
  }
}

// Chunks that arrive together leave in one read, cut anywhere by the
// network they give the same body, and the last chunk still ends it.
TEST(SudokuTunnelWire, ChunksBufferedTogetherLeaveInOneRead) {
  std::string wire, body;
  for (int i = 0; i < 40; ++i) {
    // Sizes grow from 1 to 274 bytes, so the hexadecimal size takes one, two and then three
    // digits; every fifth chunk also carries an extension.
    std::string piece(size_t(1 + i * 7), char('a' + i % 26));
    wire += fmt::format("{:x}{}\r\n{}\r\n", piece.size(), i % 5 == 0 ? ";ext=1" : "", piece);
    body += piece;
  }
  wire += "0\r\nTrailer: x\r\n\r\n";
  httpRequestHeader h;
  h.headers["transfer-encoding"] = "chunked";
  {
    // One network read holds every chunk: one body read takes them all.
    auto r = newRequestBodyReader(std::make_shared<ChunkConn>(WireBytes(wire)), h);
    ASSERT_TRUE(r.ok());
    // The buffer is larger than the body, so a short read could not be blamed on missing room.
    std::vector<uint8_t> b(body.size() + 100);
    auto n = Await((*r)->Read(b));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, body.size());
    EXPECT_EQ(WireText(std::span(b).first(*n)), body);
    // The zero chunk and its trailer must read as a clean end and not as an error.
    auto end = Await((*r)->Read(b));
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), ErrEof());
  }
  // A cut of 1 splits every line end and every longer size; 1000 puts several chunks in one read
  // and still breaks some in the middle.
  for (size_t cut : {1, 2, 3, 5, 8, 13, 64, 1000}) {
    SCOPED_TRACE(cut);
    std::vector<std::vector<uint8_t>> reads;
    for (size_t at = 0; at < wire.size(); at += cut) reads.push_back(WireBytes(wire.substr(at, cut)));
    auto got = Await(ReadWholeBody(std::make_shared<ChunkConn>(std::move(reads)), h, 1 << 20));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(WireText(*got), body);
  }
  // A malformed head behind buffered chunks is still refused.
  auto bad = Await(ReadWholeBody(std::make_shared<ChunkConn>(WireBytes("2\r\nab\r\n1\r\ncX\r\n0\r\n\r\n")), h, 100));
  // The second chunk declares 1 byte, so the X stands where its line end has to be. The good first
  // chunk does not rescue the read: the caller gets the error and no partial body.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "malformed chunked encoding");
}

// A poll pull chunk carries what one read took as base64 lines of at most
// 32 KiB each; no bytes make a blank line.
TEST(SudokuTunnelWire, PollPullChunkHoldsLinesOfAtMost32KiB) {
  // A full line takes 32768 bytes, so 70000 splits into two full lines and a rest of 4464. The
  // last case fills the whole payload; its empty list means that only the content and the upper
  // bound are checked.
  struct Case {
    size_t n;
    std::vector<size_t> lines;
  } cases[] = {{1, {1}}, {32768, {32768}}, {70000, {32768, 32768, 4464}}, {pullChunkWriter::kPollPayload, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    pullChunkWriter w(true);
    // The writer lends its own buffer: the caller fills the front of it and then tells Write how
    // many bytes count.
    auto space = w.Space();
    ASSERT_GE(space.size(), c.n);
    for (size_t i = 0; i < c.n; ++i) space[i] = uint8_t(i * 31 + 3);
    // Copied before Write, so the comparison does not depend on what the writer does with its
    // space afterwards.
    std::vector<uint8_t> want(space.begin(), space.begin() + long(c.n));
    auto out = std::make_shared<ChunkConn>();
    ASSERT_TRUE(Await(w.Write(*out, c.n)).ok());
    // Size line, text and closing line end leave in a single write to the connection.
    ASSERT_EQ(out->writes.size(), 1u);
    httpRequestHeader h;
    h.headers["transfer-encoding"] = "chunked";
    auto wire = out->writes[0];
    // The writer produces one chunk and not the end of the body; without this last chunk the body
    // reader would report an unexpected end.
    for (char ch : std::string_view("0\r\n\r\n")) wire.push_back(uint8_t(ch));
    // The limit has to stay above the encoded size, since a body over it is cut without an error.
    auto text = Await(ReadWholeBody(std::make_shared<ChunkConn>(wire), h, 1 << 21));
    ASSERT_TRUE(text.ok());
    pollLineReader lines;
    auto fed = lines.Feed(*text);
    ASSERT_FALSE(fed.tooLong);
    ASSERT_FALSE(fed.undecodable);
    std::vector<uint8_t> got;
    for (const auto& p : fed.pieces) {
      EXPECT_LE(p.size(), pullChunkWriter::kPollLine);
      got.insert(got.end(), p.begin(), p.end());
    }
    EXPECT_EQ(got, want);
    if (!c.lines.empty()) {
      ASSERT_EQ(fed.pieces.size(), c.lines.size());
      for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(fed.pieces[i].size(), c.lines[i]);
    }
  }
  pullChunkWriter w(true);
  auto out = std::make_shared<ChunkConn>();
  ASSERT_TRUE(Await(w.Write(*out, 0)).ok());
  // With no bytes the chunk holds a single line feed. A chunk of size zero would end the response
  // instead of keeping it open.
  EXPECT_EQ(WireText(out->writes[0]), "1\r\n\n\r\n");
}

}  // namespace
}  // namespace krav::transport::sudoku::tunnel

namespace krav::transport::sudoku::tunnel {
namespace {

// Poll lines decode to what the general base64 decoder makes of them, for
// plain lines of every padding and for those it alone can judge.
TEST(SudokuTunnelWire, PollLinesDecodeAsTheGeneralDecoder) {
  std::vector<std::string> lines;
  std::vector<uint8_t> data(300);
  // The factor is odd, so the values run through all 256 bytes before they repeat, and the encoded
  // lines use the whole base64 alphabet.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  // Lengths 1, 2 and 3 give two, one and no padding characters; 47 to 49 lie around 48 bytes,
  // which fill exactly 64 characters.
  for (size_t n : {1, 2, 3, 4, 5, 47, 48, 49, 300})
    lines.push_back(structure::text::EncodeBase64(data.data(), n));
  for (std::string odd : {"QQ", "QUI", "QU=I", "Q===", "QUJD%%==", "QUJD QUJD", "QUJ\x80", "QR==", "QUJ=", "=QUJ"})
    lines.push_back(odd);
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // The general decoder is the reference, so the test fixes no verdict of its own on the odd
    // lines; it only demands that both agree.
    auto want = structure::text::DecodeBase64(line);
    auto got = decodePollUpload(WireBytes(line + "\n"));
    // A refused line must leave no pieces behind, so that no part of it can reach the tunnel.
    if (!want.ok()) {
      EXPECT_TRUE(got.err);
      EXPECT_TRUE(got.pieces.empty());
      continue;
    }
    EXPECT_FALSE(got.err);
    ASSERT_EQ(got.pieces.size(), 1u);
    EXPECT_EQ(got.pieces[0], *want);
  }
}

}  // namespace
}  // namespace krav::transport::sudoku::tunnel
