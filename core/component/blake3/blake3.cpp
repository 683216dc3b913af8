/*
 * Hashes input of any length by cutting it into chunks of 64-byte blocks and joining the chunks'
 * chaining values in a binary tree. Update fills the current chunk and holds back its last block,
 * while finished subtrees wait on a stack. Finalize folds that stack, from its top down, into one
 * root Output and draws the bytes from it, working on copies. The modes differ only in their
 * starting key words and flags.
 */
#include "component/blake3/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace krav::component::blake3 {
namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

enum : uint32_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

// n must lie in 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Little-endian, put together byte by byte, so neither the host's byte order nor the alignment of
// p matters.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline void G(uint32_t s[16], int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The compression function: all 16 words of the final state.
void Compress(const uint32_t cv[8], const uint8_t block[kBlockSize], uint64_t counter, uint32_t block_len,
              uint32_t flags, uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],          cv[5],                 cv[6],     cv[7],
                    kIV[0], kIV[1], kIV[2], kIV[3], uint32_t(counter), uint32_t(counter >> 32), block_len, flags};
  for (int round = 0; round < 7; ++round) {
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals, so a
    // change in one word spreads over the rows.
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // The message words are reordered between rounds, and after the seventh there is no further
    // use for them. The copy p is needed because m[0] takes the old m[2] while later words still
    // read old values.
    if (round < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  // The first eight words are the chaining value; the other eight serve only the root's output.
  // out must not overlap cv, because cv[i] is read after out[i] is written.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// What a node will give once it is known whether it is the root: the
// inputs of its last compression.
struct Output {
  uint32_t cv[8];
  uint8_t block[kBlockSize];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  void ChainingValue(uint32_t out[8]) const {
    uint32_t full[16];
    Compress(cv, block, counter, block_len, flags, full);
    std::memcpy(out, full, 8 * sizeof(uint32_t));
  }

  // The root's output stream: 64 bytes per output block counter.
  void RootBytes(std::span<uint8_t> out) const {
    // This counter takes the place of the node's own. For 100 bytes it runs through 0 and 1,
    // giving 64 bytes and then 36; an empty out compresses nothing.
    uint64_t block_counter = 0;
    size_t at = 0;
    while (at < out.size()) {
      uint32_t words[16];
      Compress(cv, block, block_counter++, block_len, flags | kRoot, words);
      uint8_t bytes[kBlockSize];
      for (int i = 0; i < 16; ++i) Store32(bytes + 4 * i, words[i]);
      size_t n = std::min(out.size() - at, kBlockSize);
      std::memcpy(out.data() + at, bytes, n);
      at += n;
    }
  }
};

// A parent starts from the key words, not from a child's value, and its block is the left child's
// 32 bytes followed by the right child's. Swapping the children changes the hash.
Output ParentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  Output o;
  std::memcpy(o.cv, key, sizeof o.cv);
  for (int i = 0; i < 8; ++i) {
    Store32(o.block + 4 * i, left[i]);
    Store32(o.block + 32 + 4 * i, right[i]);
  }
  o.counter = 0;
  o.block_len = kBlockSize;
  o.flags = kParent | flags;
  return o;
}

// The last block of a chunk, still waiting to learn whether it is the root.
template <class Chunk>
Output ChunkOutput(const Chunk& c) {
  Output o{};
  std::memcpy(o.cv, c.cv, sizeof o.cv);
  std::memcpy(o.block, c.block, kBlockSize);
  o.counter = c.counter;
  o.block_len = c.block_len;
  // An input of at most 64 bytes has compressed no block yet, so its single block carries both the
  // start and the end flag.
  o.flags = c.flags | kChunkEnd | (c.blocks_compressed == 0 ? kChunkStart : 0);
  return o;
}

void KeyWords(std::span<const uint8_t, kKeySize> key, uint32_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = Load32(key.data() + 4 * i);
}

}  // namespace

Hasher::Hasher() : Hasher(kIV, 0) {}

Hasher::Hasher(std::span<const uint8_t, kKeySize> key) {
  uint32_t words[8];
  KeyWords(key, words);
  *this = Hasher(words, kKeyedHash);
}

// key_ is kept beside the chunk's own copy because every later chunk and every parent starts from
// it again.
Hasher::Hasher(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  std::memcpy(chunk_.cv, key, sizeof chunk_.cv);
  chunk_.flags = flags;
}

// Two passes: the context is hashed to 32 bytes, and these become the key words of the returned
// hasher, which takes the material under another flag.
Hasher Hasher::DeriveKey(std::span<const uint8_t> context) {
  Hasher context_hasher(kIV, kDeriveKeyContext);
  context_hasher.Update(context);
  uint8_t context_key[kKeySize];
  context_hasher.Finalize(context_key);
  uint32_t words[8];
  KeyWords(context_key, words);
  return Hasher(words, kDeriveKeyMaterial);
}

Hasher Hasher::DeriveKey(std::string_view context) {
  return DeriveKey(std::span(reinterpret_cast<const uint8_t*>(context.data()), context.size()));
}

void Hasher::PushChainingValue(const uint32_t cv[8]) { std::memcpy(stack_[stack_len_++], cv, 8 * sizeof(uint32_t)); }

void Hasher::Update(std::string_view input) {
  Update(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

void Hasher::Update(std::span<const uint8_t> input) {
  const uint8_t* p = input.data();
  size_t left = input.size();
  while (left > 0) {
    // With 15 blocks compressed and 64 bytes pending this is 15 * 64 + 64 = 1024: the chunk is
    // full, though its last block is still uncompressed.
    size_t chunk_len = size_t(chunk_.blocks_compressed) * kBlockSize + chunk_.block_len;
    if (chunk_len == kChunkSize) {
      // The chunk is full and more input follows, so it is not the root:
      // merge it into the tree. Every completed pair of subtrees (one per
      // trailing zero bit of the chunk count) becomes a parent.
      uint32_t cv[8];
      ChunkOutput(chunk_).ChainingValue(cv);
      // When the chunk with counter 3 is completed, total is 4, binary 100: two pops join it first
      // with chunk 2, then with the parent of chunks 0 and 1, and one entry is pushed.
      // ParentOutput copies cv into its block before cv is overwritten.
      uint64_t total = chunk_.counter + 1;
      while ((total & 1) == 0) {
        ParentOutput(stack_[--stack_len_], cv, key_, flags_).ChainingValue(cv);
        total >>= 1;
      }
      PushChainingValue(cv);
      uint64_t next = chunk_.counter + 1;
      chunk_ = Chunk{};
      std::memcpy(chunk_.cv, key_, sizeof chunk_.cv);
      chunk_.counter = next;
      chunk_.flags = flags_;
    }
    if (chunk_.block_len == kBlockSize) {
      // A full block with more input behind it is not the chunk's last.
      uint32_t words[16];
      Compress(chunk_.cv, chunk_.block, chunk_.counter, kBlockSize,
               chunk_.flags | (chunk_.blocks_compressed == 0 ? kChunkStart : 0), words);
      std::memcpy(chunk_.cv, words, sizeof chunk_.cv);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      // Compress reads all 64 bytes, so a short last block must be padded with zeros and not with
      // remains of the block before.
      std::memset(chunk_.block, 0, kBlockSize);
    }
    // The steps above have left room in the block, so take is at least 1 and the loop always
    // advances.
    size_t take = std::min(left, kBlockSize - chunk_.block_len);
    std::memcpy(chunk_.block + chunk_.block_len, p, take);
    chunk_.block_len = uint8_t(chunk_.block_len + take);
    p += take;
    left -= take;
  }
}

void Hasher::Finalize(std::span<uint8_t> out) const {
  Output o = ChunkOutput(chunk_);
  // The top of the stack is the subtree just left of the current node, so each entry becomes the
  // left child. With seven full chunks, chunk 6 joins the parent of 4 and 5, then the subtree of 0
  // to 3. An empty stack makes the chunk itself the root.
  for (size_t i = stack_len_; i-- > 0;) {
    uint32_t cv[8];
    o.ChainingValue(cv);
    o = ParentOutput(stack_[i], cv, key_, flags_);
  }
  o.RootBytes(out);
}

Digest Hasher::Finalize() const {
  Digest d;
  Finalize(d);
  return d;
}

Digest Hash(std::span<const uint8_t> input) {
  Hasher h;
  h.Update(input);
  return h.Finalize();
}

Digest KeyedHash(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t> input) {
  Hasher h(key);
  h.Update(input);
  return h.Finalize();
}

void DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Hasher h = Hasher::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace krav::component::blake3
