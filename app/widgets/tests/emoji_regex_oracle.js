// The emoji-regex package's matches for each argument (hex of UTF-8):
// one line per argument, "start:length" pairs in UTF-16 units.
//   node emoji_regex_oracle.js MODULES HEX...
const pattern = require(process.argv[2] + '/emoji-regex')();
for (const hex of process.argv.slice(3)) {
  const text = Buffer.from(hex, 'hex').toString('utf8');
  console.log([...text.matchAll(pattern)].map((m) => m.index + ':' + m[0].length).join(' '));
}
