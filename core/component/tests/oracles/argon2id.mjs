// Argon2id by @noble/hashes with Snell's parameters (time 3, 8 KiB, one
// lane, 32 bytes), for comparison with ours. Usage:
//   node argon2id.mjs NODE_MODULES_DIR PASSWORD_HEX SALT_HEX ...
// ("-" for an empty password). Prints one JSON object: keys, one per pair.
import { pathToFileURL } from 'node:url';

const [modules, ...pairs] = process.argv.slice(2);
const { argon2id } = await import(pathToFileURL(`${modules}/@noble/hashes/argon2.js`).href);

const bytes = (h) => (h === '-' ? new Uint8Array(0) : new Uint8Array(Buffer.from(h, 'hex')));
const keys = [];
for (let i = 0; i + 1 < pairs.length; i += 2)
  keys.push(Buffer.from(argon2id(bytes(pairs[i]), bytes(pairs[i + 1]), { t: 3, m: 8, p: 1, dkLen: 32 })).toString('hex'));
console.log(JSON.stringify({ keys }));
