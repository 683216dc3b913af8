// smux segments through @hazae41/smux: "decode HEX" prints every segment of
// the bytes as one JSON line; "encode ver cmd stream HEX ..." prints the hex
// of the segments given as quadruples.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.argv[2];
// The ES module entry of a package in the modules folder.
async function load(name) {
  const dir = path.join(modules, name);
  const pkg = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
  const entry = pkg.exports?.["."]?.import ?? pkg.module;
  return import(pathToFileURL(path.join(dir, entry)).href);
}
const { SmuxSegment } = await load("@hazae41/smux");
const { Cursor } = await load("@hazae41/cursor");
const { Opaque } = await load("@hazae41/binary");

const hex = (b) => Buffer.from(b).toString("hex");
const [mode, ...args] = process.argv.slice(3);
if (mode === "decode") {
  const bytes = new Uint8Array(Buffer.from(args[0], "hex"));
  const cursor = new Cursor(bytes);
  while (cursor.remaining > 0) {
    const s = SmuxSegment.readOrThrow(cursor);
    console.log(JSON.stringify({ version: String(s.version), command: String(s.command), stream: String(s.stream),
                                 fragment: hex(s.fragment.bytes) }));
  }
} else {
  const out = [];
  for (let i = 0; i + 3 < args.length; i += 4) {
    const fragment = new Opaque(new Uint8Array(Buffer.from(args[i + 3], "hex")));
    const s = SmuxSegment.newOrThrow({ version: Number(args[i]), command: Number(args[i + 1]),
                                       stream: Number(args[i + 2]), fragment });
    const cursor = new Cursor(new Uint8Array(s.sizeOrThrow()));
    s.writeOrThrow(cursor);
    out.push(hex(cursor.bytes));
  }
  console.log(JSON.stringify({ hex: out.join("") }));
}
