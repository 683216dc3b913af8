// yamux headers through yamux-js: "decode HEX..." prints each 12-byte header
// as one JSON line; "encode ver type flags stream length" prints its hex.
// (Its session reader drops frames split across reads, so only the header
// codec serves as the oracle.)
import { createRequire } from "node:module";
import path from "node:path";

const modules = process.argv[2];
const require = createRequire(path.join(modules, "x.js"));
const { Header } = require("yamux-js/lib/header.js");

const [mode, ...args] = process.argv.slice(3);
if (mode === "decode") {
  for (const h of args) {
    const p = Header.parse(Buffer.from(h, "hex"));
    console.log(JSON.stringify({ version: String(p.version), type: String(p.type), flags: String(p.flags),
                                 stream: String(p.streamID), length: String(p.length) }));
  }
} else {
  const [v, t, f, s, l] = args.map(Number);
  console.log(JSON.stringify({ hex: new Header(v, t, f, s, l).encode().toString("hex") }));
}
