/*
 * Stores domain patterns as a trie of reversed names, so that names with a common ending share a
 * path, and answers lookups. Nodes are numbered breadth first from 0; the bitmap holds a 0 bit for
 * each edge of a node and then a closing 1, labels holds one byte per edge, and leaves marks the
 * nodes where a pattern ends. BuildDomainSet fills the three vectors, or ReadDomainSetBin loads
 * what WriteBin wrote, and the constructor then builds the rank/select index over the bitmap. Has
 * walks from node to node through that index and backtracks over "*" edges.
 */
#include "component/trie/domain_set.hpp"

#include "common/strings.hpp"

#include "net/conn/io.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <deque>
#include <istream>
#include <ostream>
#include <streambuf>

// Plain x86-64 has no popcount instruction; the lookup gets a second copy
// for processors that have one, picked once at load time. Not under the
// sanitizers: the picking runs before their runtimes start and crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define KRAV_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define KRAV_POPCNT_CLONES
#endif

namespace krav::component::trie {
namespace {

// Length of the UTF-8 character at s[0..n); a malformed byte counts alone.
inline size_t charLen(const unsigned char* s, size_t n) noexcept {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (len > n) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 1;
  }
  return len;
}

// Writes in reversed character by character (a multi-byte character keeps
// its bytes in order) to out, which has room for in.size() bytes.
void reverseChars(std::string_view in, char* out, bool lower) noexcept {
  auto s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    size_t len = charLen(s + i, n - i);
    // The character at offset i lands mirrored from the end: in "aéb" (4 bytes) é sits at 1 with
    // len 2, so it goes to 4 - 1 - 2 = 1, while a goes to 3 and b to 0.
    char* dst = out + (n - i - len);
    if (len == 1) {
      dst[0] = lower ? LowerASCII(in[i]) : in[i];
    } else {
      std::memcpy(dst, in.data() + i, len);
    }
    i += len;
  }
}

// The reversed, lower-cased query; on the stack for usual lengths.
class ReversedQuery {
 public:
  explicit ReversedQuery(std::string_view in) : size_(in.size()) {
    char* out = inline_;
    if (in.size() > sizeof(inline_)) {
      heap_.resize(in.size());
      out = heap_.data();
    }
    reverseChars(in, out, true);
    data_ = out;
  }
  // data_ may point into inline_ of this same object, so a copy would refer to the old one's
  // buffer.
  ReversedQuery(const ReversedQuery&) = delete;
  ReversedQuery& operator=(const ReversedQuery&) = delete;
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  char inline_[256];
  std::string heap_;
  const char* data_;
  size_t size_;
};

struct wildcardCursor {
  uint64_t pos;   // position of the "*" edge
  size_t index;   // query index where the "*" was met
};

// A LIFO of cursors that spills to the heap only for unusual depths.
class CursorStack {
 public:
  bool empty() const noexcept { return size_ == 0; }
  void push(wildcardCursor c) {
    if (size_ < inline_.size()) {
      inline_[size_++] = c;
    } else {
      heap_.push_back(c);
      ++size_;
    }
  }
  // The stack must not be empty. After the decrement size_ is the index of the entry to take: 49
  // entries give 48, the first one kept in heap_.
  wildcardCursor pop() noexcept {
    --size_;
    if (size_ >= inline_.size()) {
      wildcardCursor c = heap_.back();
      heap_.pop_back();
      return c;
    }
    return inline_[size_];
  }

 private:
  std::array<wildcardCursor, 48> inline_;
  std::vector<wildcardCursor> heap_;
  size_t size_ = 0;
};

inline bool testBit(const std::vector<uint64_t>& v, uint64_t k) noexcept {
  return (v[k / 64] >> (k % 64)) & 1;
}

class BitWriter {
 public:
  void push(bool one) {
    if (n_ % 64 == 0) words_.push_back(0);
    if (one) words_.back() |= uint64_t{1} << (n_ % 64);
    ++n_;
  }
  std::vector<uint64_t> take() && { return std::move(words_); }

 private:
  std::vector<uint64_t> words_;
  uint64_t n_ = 0;
};

void setBit(std::vector<uint64_t>& v, uint64_t k) {
  if (v.size() <= k / 64) v.resize(k / 64 + 1, 0);
  v[k / 64] |= uint64_t{1} << (k % 64);
}

const Error& errSetVersion() {
  static const Error& e = *new Error(Error::New("version is invalid"));
  return e;
}
const Error& errSetLength() {
  static const Error& e = *new Error(Error::New("length is invalid"));
  return e;
}

// Reads exactly out.size() bytes: "EOF" when the stream had none left,
// "unexpected EOF" after a part.
Status readSetFull(std::istream& in, char* out, size_t n) {
  in.read(out, static_cast<std::streamsize>(n));
  auto got = static_cast<size_t>(in.gcount());
  if (got == n) return {};
  return got == 0 ? ErrEof() : net::ErrUnexpectedEof();
}

// Big-endian, so the bytes 0 0 0 0 0 0 1 2 give 258. The sign survives the cast, which lets the
// callers refuse negative counts.
Result<int64_t> readInt64(std::istream& in) {
  uint8_t b[8];
  if (Status s = readSetFull(in, reinterpret_cast<char*>(b), 8); !s) return s.error();
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return static_cast<int64_t>(v);
}

// Reads count words without trusting count for the allocation: memory
// grows with the bytes that really arrive.
Status readWords(std::istream& in, int64_t count, std::vector<uint64_t>& out) {
  constexpr uint64_t kChunk = 8192;
  uint64_t left = static_cast<uint64_t>(count);
  std::vector<uint8_t> buf;
  bool first = true;
  while (left > 0) {
    uint64_t n = std::min(left, kChunk);
    buf.resize(n * 8);
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    auto got = static_cast<size_t>(in.gcount());
    // Plain EOF is reported only when the first chunk got nothing; with 10000 words announced and
    // exactly 8192 present, the second chunk yields "unexpected EOF".
    if (got != buf.size()) return first && got == 0 ? ErrEof() : net::ErrUnexpectedEof();
    first = false;
    for (uint64_t w = 0; w < n; ++w) {
      uint64_t v = 0;
      for (int k = 0; k < 8; ++k) v = (v << 8) | buf[w * 8 + k];
      out.push_back(v);
    }
    left -= n;
  }
  return {};
}

Status readBytes(std::istream& in, int64_t count, std::vector<uint8_t>& out) {
  constexpr uint64_t kChunk = 65536;
  uint64_t left = static_cast<uint64_t>(count);
  bool first = true;
  while (left > 0) {
    uint64_t n = std::min(left, kChunk);
    size_t at = out.size();
    out.resize(at + n);
    in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(n));
    auto got = static_cast<size_t>(in.gcount());
    if (got != n) return first && got == 0 ? ErrEof() : net::ErrUnexpectedEof();
    first = false;
    left -= n;
  }
  return {};
}

void writeSetInt64(std::ostream& out, uint64_t v) {
  char b[8];
  for (int k = 7; k >= 0; --k) {
    b[k] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out.write(b, 8);
}

// A read-only stream over memory, without copying it.
class DomainSpanBuf : public std::streambuf {
 public:
  explicit DomainSpanBuf(std::span<const uint8_t> d) {
    char* p = const_cast<char*>(reinterpret_cast<const char*>(d.data()));
    setg(p, p, p + d.size());
  }
};

}  // namespace

DomainSet::DomainSet(std::vector<uint64_t> leaves_, std::vector<uint64_t> labelBitmap_, std::vector<uint8_t> labels_)
    : leaves(std::move(leaves_)), labelBitmap(std::move(labelBitmap_)), labels(std::move(labels_)) {
  init();
}

void DomainSet::init() {
  leaves.shrink_to_fit();
  labelBitmap.shrink_to_fit();
  labels.shrink_to_fit();
  // Has to come after the shrinking, which may move the bitmap to another buffer and leave the
  // index's view of it dangling.
  index_ = RankSelect(labelBitmap);
}

bool DomainSet::isLeaf(uint64_t node) const noexcept {
  return node / 64 < leaves.size() && testBit(leaves, node);
}

uint64_t DomainSet::firstEdge(uint64_t node) const noexcept {
  if (node == 0) return 0;
  // Node k closes with the (k+1)-th 1 bit, so a node's edges start just after the 1 of the node
  // before. With bits 0 0 1 1 0 1 1, node 2 starts after the second 1 at position 3, so at 4.
  uint64_t one = index_.selectIthOne(node - 1);
  return one >= index_.bits() ? index_.bits() : one + 1;
}

uint64_t DomainSet::nodeEnd(uint64_t pos) const noexcept {
  const uint64_t bits = index_.bits();
  if (pos >= bits) return bits;
  uint64_t w = pos / 64;
  // Masks off the bits below pos, which belong to earlier edges or nodes; pos itself still counts,
  // so a node without edges ends where it starts.
  uint64_t word = labelBitmap[w] & (~uint64_t{0} << (pos % 64));
  while (word == 0) {
    if (++w == labelBitmap.size()) return bits;
    word = labelBitmap[w];
  }
  return w * 64 + static_cast<uint64_t>(std::countr_zero(word));
}

bool DomainSet::edgeBit(uint64_t pos) const noexcept {
  return pos >= index_.bits() || testBit(labelBitmap, pos);
}

// Follows literal bytes first and remembers the "*" edges it passes; when the literal path fails,
// the newest remembered edge is tried, which makes this a depth-first search. n is the current
// node, p a position among its edges and i the next query byte. Only the query is lower-cased, so
// stored patterns need lower-case text to match.
KRAV_POPCNT_CLONES bool DomainSet::Has(std::string_view domain) const noexcept {
  if (labels.empty()) return false;
  ReversedQuery rq(domain);
  const std::string_view q = rq.view();
  const size_t L = q.size();
  CursorStack stack;
  uint64_t n = 0, p = 0;
  size_t i = 0;
  for (;;) {
    if (i == L) {
      if (isLeaf(n)) return true;
    } else {
      const auto c = static_cast<uint8_t>(q[i]);
      bool descended = false;
      // Edges run up to the node's closing 1 bit; their labels are sorted,
      // so the wildcards ("*" 0x2A, "+" 0x2B) come before any name byte.
      const uint64_t end = std::min(nodeEnd(p), n + labels.size());
      for (; p < end; ++p) {
        // The n nodes before this one each put a 1 bit without a label into the bitmap, so the
        // label index is p - n.
        const uint8_t label = labels[p - n];
        if (label > '+') break;
        // Some query byte is left here, which is what "+" needs: the pattern "+.com" covers
        // "a.b.com" but not "com", which runs out before the dot.
        if (label == '+') return true;
        if (label == '*') {
          stack.push({p, i});
          continue;
        }
        if (label == c) break;
      }
      if (p < end) {
        const uint8_t* base = labels.data() + (p - n);
        const void* hit = std::memchr(base, c, end - p);
        if (hit) {
          p += static_cast<const uint8_t*>(hit) - base;
          // The child's number is the count of 0 bits up to and including p, since each edge
          // created one node after the root.
          const uint64_t next = child(p);
          // Children always come after their parent; anything else is a
          // damaged file and leads nowhere.
          if (next > n) {
            n = next;
            p = firstEdge(n);
            ++i;
            descended = true;
          }
        }
      }
      if (descended) continue;
    }
    // A dead end: let the newest "*" take the query's next label.
    bool resumed = false;
    while (!stack.empty()) {
      const wildcardCursor cur = stack.pop();
      const uint64_t m = child(cur.pos);
      // The edge's owner is the number of 1 bits before it; a child not
      // beyond it means a damaged file.
      if (m <= index_.rank1(cur.pos)) continue;
      // The query is reversed, so the label runs on to the next dot: for the pattern "a.*.com" and
      // the query "moc.xx.a" the "*" is met at index 4, j becomes 6, and matching resumes on the
      // "." edge below "*".
      size_t j = q.find('.', cur.index);
      if (j == std::string_view::npos) j = L;
      if (j == L) {
        if (isLeaf(m)) return true;
        continue;
      }
      uint64_t r = firstEdge(m);
      for (; !edgeBit(r); ++r) {
        uint64_t li = r - m;
        if (li >= labels.size()) {
          r = index_.bits();
          break;
        }
        if (labels[li] == '.') break;
      }
      if (edgeBit(r)) continue;
      n = m;
      p = r;
      i = j;
      resumed = true;
      break;
    }
    if (!resumed) return false;
  }
}

Status DomainSet::WriteBin(std::ostream& out) const {
  out.put(1);
  writeSetInt64(out, leaves.size());
  for (uint64_t w : leaves) writeSetInt64(out, w);
  writeSetInt64(out, labelBitmap.size());
  for (uint64_t w : labelBitmap) writeSetInt64(out, w);
  writeSetInt64(out, labels.size());
  out.write(reinterpret_cast<const char*>(labels.data()), static_cast<std::streamsize>(labels.size()));
  if (!out) return errorf("write domain set: stream failed");
  return {};
}

size_t DomainSet::SizeBytes() const noexcept {
  return sizeof(*this) + leaves.capacity() * 8 + labelBitmap.capacity() * 8 + labels.capacity() + index_.SizeBytes();
}

std::unique_ptr<DomainSet> BuildDomainSet(std::vector<std::string> patterns) {
  if (patterns.empty()) return nullptr;
  for (std::string& s : patterns) {
    std::string r(s.size(), '\0');
    reverseChars(s, r.data(), false);
    s = std::move(r);
  }
  // Sorting puts patterns with a shared prefix side by side and a pattern before its extensions;
  // the labels of a node come out ascending, as Has expects. Without duplicates, at most one
  // pattern ends at a node.
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());

  struct Element {
    size_t start, end, column;
  };
  std::vector<uint64_t> leaves;
  std::vector<uint8_t> labels;
  BitWriter bitmap;
  std::deque<Element> queue{{0, patterns.size(), 0}};
  uint64_t node = 0;
  // Each queue entry is one node: the patterns [start, end) that agree in their first column
  // bytes. Taking them first in, first out gives the breadth-first numbering. For "a" and "ab",
  // reversed "a" and "ba", the bits are 0 0 1 1 0 1 1, the labels a b a, and leaves has nodes 1
  // and 3 set.
  for (; !queue.empty(); ++node) {
    Element e = queue.front();
    queue.pop_front();
    if (patterns[e.start].size() == e.column) {
      setBit(leaves, node);
      // The ended pattern has no byte at this column, so it leaves the range before grouping.
      ++e.start;
    }
    for (size_t j = e.start; j < e.end;) {
      const char b = patterns[j][e.column];
      size_t k = j + 1;
      while (k < e.end && patterns[k][e.column] == b) ++k;
      queue.push_back({j, k, e.column + 1});
      labels.push_back(static_cast<uint8_t>(b));
      bitmap.push(false);
      j = k;
    }
    bitmap.push(true);
  }
  // Every node has a bit in leaves, also the last ones.
  leaves.resize((node + 63) / 64, 0);
  return std::make_unique<DomainSet>(std::move(leaves), std::move(bitmap).take(), std::move(labels));
}

Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::istream& in) {
  char version;
  if (Status s = readSetFull(in, &version, 1); !s) return s.error();
  if (version != 1) return errSetVersion();
  std::vector<uint64_t> leaves, bitmap;
  std::vector<uint8_t> labels;

  auto leavesCount = readInt64(in);
  if (!leavesCount) return leavesCount.error();
  // A count of 0 is invalid as well as a negative one; the cast to unsigned in readWords relies on
  // this check.
  if (*leavesCount <= 0) return errSetLength();
  if (Status s = readWords(in, *leavesCount, leaves); !s) return s.error();

  auto bitmapCount = readInt64(in);
  if (!bitmapCount) return bitmapCount.error();
  if (*bitmapCount <= 0) return errSetLength();
  if (Status s = readWords(in, *bitmapCount, bitmap); !s) return s.error();

  auto labelCount = readInt64(in);
  if (!labelCount) return labelCount.error();
  if (*labelCount <= 0) return errSetLength();
  if (Status s = readBytes(in, *labelCount, labels); !s) return s.error();

  return std::make_unique<DomainSet>(std::move(leaves), std::move(bitmap), std::move(labels));
}

Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t> data) {
  DomainSpanBuf buf(data);
  std::istream in(&buf);
  // Bytes after the labels are left unread and cause no error.
  return ReadDomainSetBin(in);
}

}  // namespace krav::component::trie
