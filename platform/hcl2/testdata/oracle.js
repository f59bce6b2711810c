// Parses every file of a directory with the reference HCL v2 parser
// (@cdktf/hcl2json) and prints
// {"<file>": {"ok": true, "json": <its JSON>} | {"ok": false, "error": "..."}}.
// Usage: node oracle.js <corpus dir> <path of the @cdktf/hcl2json package>
const fs = require("fs");
const path = require("path");
const { parse } = require(path.resolve(process.argv[3]));
const dir = process.argv[2];
(async () => {
  const out = {};
  for (const name of fs.readdirSync(dir).sort()) {
    const text = fs.readFileSync(path.join(dir, name), "utf8");
    try {
      out[name] = { ok: true, json: await parse(name, text) };
    } catch (e) {
      out[name] = { ok: false, error: String(e) };
    }
  }
  process.stdout.write(JSON.stringify(out));
})();
