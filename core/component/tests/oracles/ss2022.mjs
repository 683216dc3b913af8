// Reads what a Shadowsocks 2022 client or server sent, from the published
// description of the edition, with @noble/ciphers and @noble/hashes, for
// comparison with ours. Usage:
//   node ss2022.mjs NODE_MODULES_DIR tcp|udp|tcp-reply|udp-reply METHOD KEY BYTES
// METHOD is 2022-blake3-aes-128-gcm, -aes-256-gcm or -chacha20-poly1305;
// KEY and BYTES are hex (BYTES: a stream's first bytes, or one datagram).
// Prints one JSON object: type, timestamp, target, padding (its length) and
// payload; for datagrams also session and packet; for replies the request
// salt or client session they name (target and padding for datagrams only).
import { pathToFileURL } from 'node:url';

const [modules, mode, method, keyHex, dataHex] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(`${modules}/${p}`).href);
const { gcm, ecb } = await load('@noble/ciphers/aes.js');
const { chacha20poly1305, xchacha20poly1305 } = await load('@noble/ciphers/chacha.js');
const { blake3 } = await load('@noble/hashes/blake3.js');

const hex = (b) => Buffer.from(b).toString('hex');
const key = new Uint8Array(Buffer.from(keyHex, 'hex'));
const data = new Uint8Array(Buffer.from(dataHex, 'hex'));
const aes = method.includes('aes');
const context = new TextEncoder().encode('shadowsocks 2022 session subkey');
const subkey = (salt) => blake3(new Uint8Array([...key, ...salt]), { context, dkLen: key.length });
const aead = (k, nonce) => (aes ? gcm(k, nonce) : chacha20poly1305(k, nonce));
const be = (b, at, n) => b.slice(at, at + n).reduce((v, x) => v * 256n + BigInt(x), 0n);

// The SOCKS5 address at the start of b, and what follows.
function address(b) {
  const n = b[0] === 1 ? 7 : b[0] === 4 ? 19 : b[0] === 3 ? 4 + b[1] : 0;
  if (n === 0 || n > b.length) throw new Error('bad address');
  return [b.slice(0, n), b.slice(n)];
}

// Padding length, padding, address, payload.
function tail(b) {
  const pad = b[0] * 256 + b[1];
  const [target, payload] = address(b.slice(2 + pad));
  return { padding: pad, target: hex(target), payload: hex(payload) };
}

let out;
if (mode === 'tcp-reply') {
  const salt = data.slice(0, key.length);
  const k = subkey(salt);
  const nonce = new Uint8Array(12);
  const fixed = aead(k, nonce.slice()).decrypt(data.slice(key.length, key.length + 11 + key.length + 16));
  nonce[0] = 1;
  const length = fixed[9 + key.length] * 256 + fixed[10 + key.length];
  const at = key.length + 11 + key.length + 16;
  const first = aead(k, nonce.slice()).decrypt(data.slice(at, at + length + 16));
  out = {
    type: fixed[0], timestamp: String(be(fixed, 1, 8)), requestSalt: hex(fixed.slice(9, 9 + key.length)),
    payload: hex(first),
  };
} else if (mode === 'udp-reply') {
  let head, body;
  if (aes) {
    head = ecb(key, { disablePadding: true }).decrypt(data.slice(0, 16));
    body = gcm(subkey(head.slice(0, 8)), head.slice(4, 16)).decrypt(data.slice(16));
  } else {
    const all = xchacha20poly1305(key, data.slice(0, 24)).decrypt(data.slice(24));
    head = all.slice(0, 16);
    body = all.slice(16);
  }
  out = {
    session: hex(head.slice(0, 8)), packet: String(be(head, 8, 8)), type: body[0],
    timestamp: String(be(body, 1, 8)), clientSession: hex(body.slice(9, 17)), ...tail(body.slice(17)),
  };
} else if (mode === 'tcp') {
  const salt = data.slice(0, key.length);
  const k = subkey(salt);
  const nonce = new Uint8Array(12);
  const open = (at, n) => {
    const p = aead(k, nonce.slice()).decrypt(data.slice(at, at + n));
    for (let i = 0; i < 12 && ++nonce[i] === 256; ++i) nonce[i] = 0;
    return p;
  };
  let at = salt.length;
  const fixed = open(at, 11 + 16);
  at += 27;
  const length = fixed[9] * 256 + fixed[10];
  const variable = open(at, length + 16);
  const [target, rest] = address(variable);
  const pad = rest[0] * 256 + rest[1];
  out = {
    type: fixed[0], timestamp: String(be(fixed, 1, 8)), target: hex(target), padding: pad,
    payload: hex(rest.slice(2 + pad)),
  };
} else if (aes) {
  const head = ecb(key, { disablePadding: true }).decrypt(data.slice(0, 16));
  const body = gcm(subkey(head.slice(0, 8)), head.slice(4, 16)).decrypt(data.slice(16));
  out = {
    session: hex(head.slice(0, 8)), packet: String(be(head, 8, 8)), type: body[0],
    timestamp: String(be(body, 1, 8)), ...tail(body.slice(9)),
  };
} else {
  const body = xchacha20poly1305(key, data.slice(0, 24)).decrypt(data.slice(24));
  out = {
    session: hex(body.slice(0, 8)), packet: String(be(body, 8, 8)), type: body[16],
    timestamp: String(be(body, 17, 8)), ...tail(body.slice(25)),
  };
}
console.log(JSON.stringify(out));
