// Independent NaCl box oracle: node nacl_box_oracle.js <tweetnacl dir> <cmd> ...
//   seal <our secret hex> <their public hex> <plain>  -> nonce+box hex (sealed by "our" key)
//   open <their public hex> <our secret hex> <sealed hex> -> plain, or "FAIL"
//   pub <secret hex> -> public hex
const nacl = require(process.argv[2]);
const hex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const out = (u) => Buffer.from(u).toString('hex');
const [cmd, a, b, c] = process.argv.slice(3);
if (cmd === 'pub') {
  process.stdout.write(out(nacl.box.keyPair.fromSecretKey(hex(a)).publicKey));
} else if (cmd === 'seal') {
  const nonce = nacl.randomBytes(24);
  const box = nacl.box(Buffer.from(c, 'utf8'), nonce, hex(b), hex(a));
  process.stdout.write(out(nonce) + out(box));
} else if (cmd === 'open') {
  const all = hex(c);
  const plain = nacl.box.open(all.slice(24), all.slice(0, 24), hex(a), hex(b));
  process.stdout.write(plain ? Buffer.from(plain).toString('utf8') : 'FAIL');
}
