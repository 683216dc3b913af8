// ChaCha8-Poly1305 (the RFC 8439 construction with 8 rounds) and
// XChaCha20-Poly1305 by @noble/ciphers, for comparison with ours. Usage:
//   node chacha8.mjs NODE_MODULES_DIR KEY NONCE PLAINTEXT
// Byte arguments are hex ("-" for empty); NONCE is 12 bytes for ChaCha8,
// 24 for XChaCha20. Prints one JSON object: sealed (ciphertext and tag).
import { pathToFileURL } from 'node:url';

const [modules, keyHex, nonceHex, ptHex] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(`${modules}/${p}`).href);
const { chacha8, _poly1305_aead, xchacha20poly1305 } = await load('@noble/ciphers/chacha.js');

const bytes = (h) => (h === '-' ? new Uint8Array(0) : new Uint8Array(Buffer.from(h, 'hex')));
const key = bytes(keyHex), nonce = bytes(nonceHex), pt = bytes(ptHex);
const aead = nonce.length === 24 ? xchacha20poly1305(key, nonce) : _poly1305_aead(chacha8)(key, nonce);
console.log(JSON.stringify({ sealed: Buffer.from(aead.encrypt(pt)).toString('hex') }));
