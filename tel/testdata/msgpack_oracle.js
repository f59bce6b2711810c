// Decodes MessagePack files with @msgpack/msgpack and prints the values as
// JSON, every integer as the text "n:<digits>" (so that 64-bit values stay
// exact).  Usage: node msgpack_oracle.js <package dir> <file>...
const fs = require('fs');
const { decode } = require(process.argv[2]);
const out = process.argv.slice(3).map((f) => {
  const v = decode(fs.readFileSync(f), { useBigInt64: true });
  return JSON.parse(JSON.stringify(v, (k, x) => {
    if (typeof x === 'bigint') return 'n:' + x.toString();
    if (typeof x === 'number' && Number.isInteger(x)) return 'n:' + x.toString();
    return x;
  }));
});
process.stdout.write(JSON.stringify(out));
