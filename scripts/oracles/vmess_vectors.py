#!/usr/bin/env python3
# Golden bytes for the VMess engine's tests, computed by a separate
# transcription of the published protocol descriptions (v2fly.org "VMess
# protocol", the "VMessAEAD" header proposal, Mux.Cool with Xray's XUDP
# extension, v2fly's packetaddr) on Python's hashlib/hmac and the
# `cryptography` package. Inputs are fixed: random bytes are 0x00, 0x01,
# ... in the order the client draws them. Prints one "name hex" per line.
import hashlib, hmac, struct, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

UUID = bytes.fromhex("b831381d63244d53ad4f8cda48b30811")
NOW = 1700000000

class Counter:
    def __init__(self): self.n = 0
    def take(self, k):
        out = bytes((self.n + i) & 0xff for i in range(k)); self.n += k; return out

def md5(b): return hashlib.md5(b).digest()

class Nested:
    """HMAC whose hash is another HMAC (the KDF's chain)."""
    def __init__(self, keys, data=b""):
        self.keys = keys; self.buf = data
        self.digest_size = 32; self.block_size = 64
    def update(self, b): self.buf += b
    def copy(self): return Nested(self.keys, self.buf)
    def digest(self): return run(self.keys, self.buf)

def run(keys, msg):
    if not keys: return hashlib.sha256(msg).digest()
    k = keys[-1]
    if len(k) > 64: k = run(keys[:-1], k)
    k = k.ljust(64, b"\0")
    inner = run(keys[:-1], bytes(x ^ 0x36 for x in k) + msg)
    return run(keys[:-1], bytes(x ^ 0x5c for x in k) + inner)

def kdf(key, *path):
    return run([b"VMess AEAD KDF"] + list(path), key)

def cmd_key(uid): return md5(uid + b"c48619fe-8f02-49e0-b9e9-edf763e17e21")

def aes_ecb(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor(); return e.update(block) + e.finalize()

def auth_id(ck, t, r4):
    p = struct.pack(">Q", t) + r4
    p += struct.pack(">I", zlib.crc32(p) & 0xffffffff)
    return aes_ecb(kdf(ck, b"AES Auth ID Encryption")[:16], p)

def fnv(b):
    h = 2166136261
    for x in b: h = ((h ^ x) * 16777619) & 0xffffffff
    return h

def vaddr(host, port):
    return struct.pack(">H", port) + b"\x02" + bytes([len(host)]) + host

def session(rnd, aead):
    key, iv, v = rnd[:16], rnd[16:32], rnd[32]
    if aead:
        rk, riv = hashlib.sha256(key).digest()[:16], hashlib.sha256(iv).digest()[:16]
    else:
        rk, riv = md5(key), md5(iv)
    return key, iv, v, rk, riv

def plain_header(key, iv, v, opt, sec, cmd, addr, pad):
    h = bytes([1]) + iv + key + bytes([v, opt, (len(pad) << 4) | sec, 0, cmd]) + addr + pad
    return h + struct.pack(">I", fnv(h))

def seal_aead_header(ck, plain, t, r4, nonce):
    aid = auth_id(ck, t, r4)
    lk = kdf(ck, b"VMess Header AEAD Key_Length", aid, nonce)[:16]
    ln = kdf(ck, b"VMess Header AEAD Nonce_Length", aid, nonce)[:12]
    hk = kdf(ck, b"VMess Header AEAD Key", aid, nonce)[:16]
    hn = kdf(ck, b"VMess Header AEAD Nonce", aid, nonce)[:12]
    return aid + AESGCM(lk).encrypt(ln, struct.pack(">H", len(plain)), aid) + nonce + AESGCM(hk).encrypt(hn, plain, aid)

def shake(iv, n): return hashlib.shake_128(iv).digest(n)

def chunks_gcm(key, iv, payloads, masking, padding=False, pad_rand=None, chacha=False, authlen=None):
    """Chunks for an AEAD security; authlen = (request key, request iv)."""
    masks = shake(iv, 4 * (len(payloads) + 1)); mi = 0
    def nxt():
        nonlocal mi
        v = struct.unpack(">H", masks[mi:mi + 2])[0]; mi += 2; return v
    if chacha:
        k = md5(key); k = k + md5(k); aead = ChaCha20Poly1305(k)
    else:
        aead = AESGCM(key)
    if authlen:
        lk = kdf(authlen[0], b"auth_len")[:16]
        if chacha:
            k = md5(lk); lk = k + md5(k); laead = ChaCha20Poly1305(lk)
        else:
            laead = AESGCM(lk)
    out = b""
    for i, p in enumerate(payloads):
        pad = nxt() % 64 if padding else 0
        nonce = struct.pack(">H", i) + iv[2:12]
        sealed = aead.encrypt(nonce, p, None)
        size = len(sealed) + pad
        if authlen:
            ln = struct.pack(">H", i) + authlen[1][2:12]
            out += laead.encrypt(ln, struct.pack(">H", size - 16), None)
        else:
            m = nxt() if masking else 0
            out += struct.pack(">H", size ^ m)
        out += sealed + (pad_rand.take(pad) if pad else b"")
    return out

def main():
    ck = cmd_key(UUID)
    print("cmdkey", ck.hex())
    print("kdf16_authid", kdf(ck, b"AES Auth ID Encryption")[:16].hex())
    print("kdf_two", kdf(b"key", b"a", b"b").hex())

    # AEAD request header, aes-128-gcm, TCP to example.com:443.
    r = Counter()
    key, iv, v, rk, riv = session(r.take(33), True)
    p = r.take(1)[0] % 16
    pad = r.take(p)
    plain = plain_header(key, iv, v, 0x05, 3, 1, vaddr(b"example.com", 443), pad)
    r4, nonce = r.take(4), r.take(8)
    print("aead_plain", plain.hex())
    print("aead_header", seal_aead_header(ck, plain, NOW, r4, nonce).hex())
    print("gcm_body", chunks_gcm(key, iv, [b"hello", b""], True).hex())
    print("chacha_body", chunks_gcm(key, iv, [b"hello", b""], True, chacha=True).hex())
    pr = Counter(); pr.n = 0x80
    print("gcm_padded_body", chunks_gcm(key, iv, [b"hello", b""], True, padding=True, pad_rand=pr).hex())
    print("gcm_authlen_body", chunks_gcm(key, iv, [b"hello", b""], True, authlen=(key, iv)).hex())
    print("gcm_authlen_response", chunks_gcm(rk, riv, [b"world", b""], True, authlen=(key, iv)).hex())
    # The response header and body as a server sends them.
    lk = kdf(rk, b"AEAD Resp Header Len Key")[:16]; ln = kdf(riv, b"AEAD Resp Header Len IV")[:12]
    hk = kdf(rk, b"AEAD Resp Header Key")[:16]; hn = kdf(riv, b"AEAD Resp Header IV")[:12]
    resp = bytes([v, 0, 0, 0])
    print("aead_response", (AESGCM(lk).encrypt(ln, struct.pack(">H", 4), None) + AESGCM(hk).encrypt(hn, resp, None)
                            + chunks_gcm(rk, riv, [b"world", b""], True)).hex())

    # none: masked length and the bytes.
    masks = shake(iv, 4)
    m0 = struct.unpack(">H", masks[:2])[0]; m1 = struct.unpack(">H", masks[2:4])[0]
    print("none_body", (struct.pack(">H", 5 ^ m0) + b"hello" + struct.pack(">H", 0 ^ m1)).hex())

    # Legacy header (alterId 1), aes-128-cfb security.
    r = Counter()
    key, iv, v, rk, riv = session(r.take(33), False)
    p = r.take(1)[0] % 16
    pad = r.take(p)
    plain = plain_header(key, iv, v, 0x01, 1, 1, vaddr(b"example.com", 443), pad)
    pick = r.take(3)
    t = NOW + pick[0] % 61 - 30
    alter = md5(UUID + b"16167dc8-16b6-4e6d-b8bb-65dd68113a81")
    print("alter_id", alter.hex())
    auth = hmac.new(alter, struct.pack(">Q", t), hashlib.md5).digest()
    hiv = md5(struct.pack(">Q", t) * 4)
    e = Cipher(algorithms.AES(ck), modes.CFB(hiv)).encryptor()
    print("legacy_header", (auth + e.update(plain) + e.finalize()).hex())
    body = b""
    for pl in [b"hello", b""]:
        body += struct.pack(">H", len(pl) + 4) + struct.pack(">I", fnv(pl)) + pl
    e = Cipher(algorithms.AES(key), modes.CFB(iv)).encryptor()
    print("legacy_body", (e.update(body) + e.finalize()).hex())
    # The legacy response: header and body in one CFB stream.
    resp = bytes([v, 0, 0, 0]) + struct.pack(">H", 9) + struct.pack(">I", fnv(b"world")) + b"world"
    e = Cipher(algorithms.AES(rk), modes.CFB(riv)).encryptor()
    print("legacy_response", (e.update(resp) + e.finalize()).hex())

    # XUDP: new frame to 1.2.3.4:53 with global id 0102..08, then keep to
    # [::1]:5353.
    gid = bytes(range(1, 9))
    meta = b"\0\0\x01\x01\x02" + struct.pack(">H", 53) + b"\x01" + bytes([1, 2, 3, 4]) + gid
    print("xudp_new", (struct.pack(">H", len(meta)) + meta + struct.pack(">H", 3) + b"abc").hex())
    meta = b"\0\0\x02\x01\x02" + struct.pack(">H", 5353) + b"\x03" + bytes(15) + b"\x01"
    print("xudp_keep", (struct.pack(">H", len(meta)) + meta + struct.pack(">H", 2) + b"de").hex())
    # packetaddr: 1.2.3.4:53 and [::1]:53.
    print("packetaddr_v4", (b"\x01" + bytes([1, 2, 3, 4]) + struct.pack(">H", 53) + b"q").hex())
    print("packetaddr_v6", (b"\x02" + bytes(15) + b"\x01" + struct.pack(">H", 53) + b"q").hex())

main()
