// Runs oracle scripts one after another in one Node process, so that a test
// asking a hundred questions starts Node (and loads a package) once. Each
// request is a line of JSON on standard input: [script path, arguments...];
// the script runs as if started as `node SCRIPT ARGUMENTS...` (a fresh
// instance of the module, process.argv set) and what it logs comes back on
// standard output followed by "\x1e0\n" (it ended) or "\x1e1\n" (it threw).
// Ends with its input.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import { format } from 'node:util';

const write = (text) => new Promise((done) => process.stdout.write(text, done));
const log = console.log;
let run = 0;
for await (const line of createInterface({ input: process.stdin })) {
  if (!line) continue;
  const [script, ...args] = JSON.parse(line);
  const out = [];
  console.log = (...a) => out.push(format(...a) + '\n');
  process.argv = [process.argv[0], script, ...args];
  let failed = 0;
  try {
    await import(`${pathToFileURL(script).href}?run=${++run}`);
  } catch (e) {
    failed = 1;
    process.stderr.write(`${e && e.stack ? e.stack : e}\n`);
  }
  console.log = log;
  await write(`${out.join('')}\x1e${failed}\n`);
}
