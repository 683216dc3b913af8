#!/usr/bin/env python3
# Golden bytes for the ShadowsocksR plug-ins' tests, from a separate
# transcription of the plug-ins' published framing on Python's hashlib,
# hmac, zlib and the `cryptography` package (AES only). Inputs are fixed:
# random bytes are 0x00, 0x01, ... in the order the plug-in draws them;
# the k-th ordinary draw (k from 1) is k * 0x9E3779B97F4A7C15 mod 2^64;
# the clock reads 1700000000. Prints one "name hex" per line.
import base64, hashlib, hmac, struct, zlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

M64 = (1 << 64) - 1
NOW = 1700000000

class Rnd:
    def __init__(self): self.n = 0; self.k = 0
    def fill(self, k):
        out = bytes((self.n + i) & 0xff for i in range(k)); self.n += k; return out
    def u64(self):
        self.k += 1; return (self.k * 0x9E3779B97F4A7C15) & M64
    def intn(self, n): return self.u64() % n

class XorShift:
    def __init__(self, b):
        self.s0 = int.from_bytes(b[0:8], 'little'); self.s1 = int.from_bytes(b[8:16], 'little')
    @classmethod
    def with_length(cls, b, length):
        b = bytearray(b[:16]); b[0:2] = struct.pack('<H', length & 0xffff)
        g = cls(bytes(b))
        for _ in range(4): g.next()
        return g
    def next(self):
        x, y = self.s0, self.s1
        self.s0 = y
        x = (x ^ (x << 23)) & M64
        self.s1 = x ^ y ^ (x >> 17) ^ (y >> 26)
        return (self.s1 + y) & M64

def kdf(password, n):
    out, prev = b'', b''
    while len(out) < n:
        prev = hashlib.md5(prev + password).digest(); out += prev
    return out[:n]

def hm(key, data, h): return hmac.new(key, data, h).digest()
def b64(b): return base64.b64encode(b)
def aes_ecb(key, block):
    e = Cipher(algorithms.AES(key), modes.CBC(b'\0' * 16)).encryptor()
    return e.update(block) + e.finalize()

def rc4(key, data):
    s = list(range(256)); j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xff; s[i], s[j] = s[j], s[i]
    i = j = 0; out = bytearray()
    for c in data:
        i = (i + 1) & 0xff; j = (j + s[i]) & 0xff; s[i], s[j] = s[j], s[i]
        out.append(c ^ s[(s[i] + s[j]) & 0xff])
    return bytes(out)

def out(name, b): print(name, b.hex())

# xorshift128+
blk = bytes(range(16))
g = XorShift(blk); out('xorshift_bin', b''.join(struct.pack('<Q', g.next()) for _ in range(5)))
g = XorShift.with_length(blk, 300); out('xorshift_len300', b''.join(struct.pack('<Q', g.next()) for _ in range(3)))
g = XorShift(bytes(range(20))); out('xorshift_bin20', b''.join(struct.pack('<Q', g.next()) for _ in range(2)))

KEY16 = bytes(range(0x40, 0x50))
KEY32 = bytes(range(0x10, 0x30))
IV16 = bytes(range(0xa0, 0xb0))
ADDR = bytes([1, 127, 0, 0, 1, 0, 80])

def data_len(data, r):
    base = 30
    if len(data) >= 2:
        t = data[0] & 7
        base = {1: 7, 3: data[1] + 4, 4: 19}.get(t, 30)
    return min(len(data), base + r.intn(32))

def auth_next(r):
    cid = r.fill(4); conn = (r.u64() >> 32) & 0xffffff
    return cid, conn + 1

def auth_data(cid, conn): return struct.pack('<I', NOW) + cid + struct.pack('<I', conn)

def encrypted(user_key, salt, a, b, cid, conn):
    key = kdf(b64(user_key) + salt, 16)
    return aes_ecb(key, auth_data(cid, conn) + struct.pack('<HH', a, b))

# tls1.2_ticket_auth: Key KEY32, host example.com, port 443; one write of "abc".
r = Rnd()
client_id = r.fill(32)
tag_key = KEY32 + client_id
def tag(m): return hm(tag_key, m, hashlib.sha1)[:10]
held = b'\x17\x03\x03' + struct.pack('>H', 3) + b'abc'
rnd22 = struct.pack('>I', NOW) + r.fill(18)
random32 = rnd22 + tag(rnd22)
host = ['example.com'][r.intn(1)].encode()
tl = 16 * (8 + r.intn(17))
ticket = r.fill(tl)
n = len(host)
ext = bytes.fromhex('ff01000100') + b'\0\0' + struct.pack('>HHBH', n + 5, n + 3, 0, n) + host
ext += bytes.fromhex('00170000') + b'\x00\x23' + struct.pack('>H', tl) + ticket
ext += bytes.fromhex('000d0016001406010603050105030401040303010303020102030005000501000000000012000075500000000b000201000'
                     '00a0006000400170018')
body = b'\x03\x03' + random32 + b'\x20' + client_id
body += bytes.fromhex('001cc02bc02fcca9cca8cc14cc13c00ac014c009c013009c0035002f000a') + b'\x01\x00'
body += struct.pack('>H', len(ext)) + ext
hello = b'\x16\x03\x01' + struct.pack('>H', len(body) + 4) + b'\x01\x00' + struct.pack('>H', len(body)) + body
out('tls_client_hello', hello)
fin = bytes.fromhex('1403030001011603030020') + r.fill(22)
fin += tag(fin)
out('tls_client_finished', fin + held)

# auth_sha1_v4: Key KEY16, IV IV16, first Encode of ADDR.
r = Rnd()
cid, conn = auth_next(r)
nh = data_len(ADDR, r)
head = ADDR[:nh]
s = nh + 12
p = 0 if s > 1200 else (r.intn(512) if s <= 400 else r.intn(256))
L = nh + p + 29 if p < 128 else nh + p + 31
pkt = struct.pack('>H', L)
pkt += struct.pack('<I', zlib.crc32(pkt + b'auth_sha1_v4' + KEY16))
pkt += (bytes([p + 1]) if p < 128 else b'\xff' + struct.pack('>H', p + 3)) + r.fill(p)
pkt += auth_data(cid, conn) + head
pkt += hm(IV16 + KEY16, pkt, hashlib.sha1)[:10]
out('auth_sha1_v4_auth', pkt)

# auth_aes128_md5: Key KEY16, IV IV16, protocol-param "" then "1234:secret", first Encode of ADDR.
def aes128(param):
    r = Rnd()
    if ':' in param:
        uid = struct.pack('<I', int(param.split(':')[0])); ukey = hashlib.md5(param.split(':')[1].encode()).digest()
    else:
        ukey = KEY16; uid = r.fill(4)
    cid, conn = auth_next(r)
    nh = data_len(ADDR, r)
    head = ADDR[:nh]
    p = r.intn(1024) if nh <= 400 else r.intn(512)
    mk = IV16 + KEY16
    c = bytes([r.intn(256)])
    pkt = c + hm(mk, c, hashlib.md5)[:6]
    block = encrypted(ukey, b'auth_aes128_md5', nh + p + 35, p, cid, conn)
    pkt += uid + block + hm(mk, uid + block, hashlib.md5)[:4]
    pkt += r.fill(p) + head
    pkt += hm(ukey, pkt, hashlib.md5)[:4]
    return pkt
out('auth_aes128_md5_auth', aes128(''))
out('auth_aes128_md5_auth_user', aes128('1234:secret'))

# auth_chain_a: Key KEY16, IV IV16, overhead 4 (plain obfs), first Encode of ADDR.
def chain_pad_a(n, h):
    if n > 1440: return 0, None
    g = XorShift.with_length(h, n); v = g.next()
    return (v % 31 if n > 1300 else v % 127 if n > 900 else v % 521 if n > 400 else v % 1021), g

r = Rnd()
uid = r.fill(4); ukey = KEY16
cid, conn = auth_next(r)
nh = data_len(ADDR, r)
head = ADDR[:nh]
mk = IV16 + KEY16
a4 = r.fill(4)
ch = hm(mk, a4, hashlib.md5)
rc4key = kdf(b64(ukey) + b64(ch), 16)
pkt = a4 + ch[:8]
mid = struct.pack('<I', struct.unpack('<I', uid)[0] ^ struct.unpack('<I', ch[8:12])[0])
mid += encrypted(ukey, b'auth_chain_a', 4, 0, cid, conn)
sh = hm(ukey, mid, hashlib.md5)
pkt += mid + sh[:4]
# the head as a data packet
start = len(pkt)
dk = ukey + struct.pack('<I', 1)
pkt += struct.pack('<H', nh ^ struct.unpack('<H', ch[14:16])[0])
rp, g = chain_pad_a(nh, ch)
enc = rc4(rc4key, head)
if nh == 0: pkt += r.fill(rp)
elif rp == 0: pkt += enc
else:
    st = (g.next() % 8589934609) % rp
    pkt += r.fill(st) + enc + r.fill(rp - st)
ch = hm(dk, pkt[start:], hashlib.md5)
pkt += ch[:2]
out('auth_chain_a_auth', pkt)

# auth_chain_b's size lists for KEY16 and KEY32.
for name, key in (('auth_chain_b_lists16', KEY16), ('auth_chain_b_lists32', KEY32)):
    g = XorShift(key)
    lists = []
    for mod, add in ((8, 4), (16, 8)):
        cnt = g.next() % mod + add
        lists.append(sorted(g.next() % 2340 % 2040 % 1440 for _ in range(cnt)))
    print(name, ','.join(map(str, lists[0])) + ';' + ','.join(map(str, lists[1])))

# http_simple: IV size 16, Key KEY16, a first write of 200 bytes 0x00..0xc7;
# the User-Agent appears as {UA} with its index printed.
DATA = bytes(i & 0xff for i in range(200))
def http(host, port, param, post=False):
    r = Rnd()
    h = 16 + 30
    nhd = h + r.intn(65) if len(DATA) - h > 64 else len(DATA)
    hosts, custom = host, None
    if param:
        if '#' in param:
            hosts, custom = param.split('#', 1)
            custom = custom.replace('\n', '\r\n').replace('\\n', '\r\n')
        else: hosts = param
    lst = hosts.split(',')
    chosen = lst[r.intn(len(lst))]
    s = ('POST /' if post else 'GET /') + ''.join('%%%02x' % b for b in DATA[:nhd]) + ' HTTP/1.1\r\nHost: ' + chosen
    if port != 80: s += ':%d' % port
    s += '\r\n'
    ua = -1
    if custom is not None:
        s += custom + '\r\n\r\n'
    else:
        ua = r.intn(250)
        s += 'User-Agent: {UA}\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n'
        s += 'Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n'
        if post:
            al = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'
            s += 'Content-Type: multipart/form-data; boundary=' + ''.join(al[r.intn(len(al))] for _ in range(32)) + '\r\n'
        s += 'DNT: 1\r\nConnection: keep-alive\r\n\r\n'
    return ua, s.encode() + DATA[nhd:]
for i, (host, port, param, post) in enumerate([
        ('server.test', 8080, '', False), ('server.test', 80, '', False), ('server.test', 8388, 'a.test,b.test', False),
        ('server.test', 8388, 'h.test#X-Test: 1\nX-Other: 2', False), ('server.test', 80, 'h.test#X-Test: 1\\nX-Other: 2', False),
        ('', 8388, '', False), ('server.test', 8388, '', True)]):
    ua, req = http(host, port, param, post)
    print('http_%d' % i, ua, req.hex())
