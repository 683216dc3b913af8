// AES-GCM-SIV (@noble/ciphers), AEGIS-128L and AEGIS-256 (libsodium-wrappers,
// whose AEGIS has the draft's 32-byte tag only), Deoxys-II-256-128
// (@oasisprotocol/deoxysii) and AEZ (aez, 16-byte tag), for comparison with
// ours. Usage:
//   node rare_aeads.mjs NODE_MODULES_DIR CASES_FILE
// Each line of CASES_FILE: OP ALG KEY NONCE AD DATA, OP "seal" or "open",
// ALG one of gcmsiv aegis128l aegis256 deoxysii aez, bytes in hex ("-" for
// empty). Prints one line per case: the sealed bytes (ciphertext and tag)
// or the opened plaintext in hex ("-" for empty), or FAIL.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [modules, casesFile] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(`${modules}/${p}`).href);
const require = createRequire(`${modules}/`);
const { gcmsiv } = await load('@noble/ciphers/aes.js');
const sodium = require('libsodium-wrappers');
await sodium.ready;
const { AEAD: Deoxys } = require('@oasisprotocol/deoxysii');
const aez = require('aez');

const bytes = (h) => (h === '-' ? new Uint8Array(0) : new Uint8Array(Buffer.from(h, 'hex')));
const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));

function run(op, alg, key, nonce, ad, data) {
  const seal = op === 'seal';
  switch (alg) {
    case 'gcmsiv': {
      const c = gcmsiv(key, nonce, ad);
      return seal ? c.encrypt(data) : c.decrypt(data);
    }
    case 'aegis128l':
    case 'aegis256': {
      const f = alg === 'aegis128l' ? 'crypto_aead_aegis128l_' : 'crypto_aead_aegis256_';
      return seal ? sodium[f + 'encrypt'](data, ad, null, nonce, key) : sodium[f + 'decrypt'](null, data, ad, nonce, key);
    }
    case 'deoxysii': {
      const c = new Deoxys(key);
      return seal ? c.encrypt(nonce, data, ad) : c.decrypt(nonce, data, ad);
    }
    case 'aez': {
      const strs = ad.length ? [Buffer.from(ad)] : [];
      const out = seal
        ? aez.encrypt(Buffer.from(key), Buffer.from(nonce), strs, 16, Buffer.from(data))
        : aez.decrypt(Buffer.from(key), Buffer.from(nonce), strs, 16, Buffer.from(data));
      if (!out) throw new Error('open failed');
      return out;
    }
    default:
      throw new Error(`unknown algorithm ${alg}`);
  }
}

const lines = [];
for (const line of readFileSync(casesFile, 'utf8').split('\n')) {
  if (!line) continue;
  const [op, alg, k, n, a, d] = line.split(' ');
  try {
    lines.push(hex(run(op, alg, bytes(k), bytes(n), bytes(a), bytes(d))));
  } catch {
    lines.push('FAIL');
  }
}
console.log(lines.join('\n'));
