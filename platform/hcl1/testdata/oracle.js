// Parses every file of a directory with the reference HCL v1 parser and
// prints {"<file>": {"ok": true, "json": "<its JSON>"} | {"ok": false, "error": "..."}}.
// Usage: node oracle.js <corpus dir> <path of the js-hcl-parser package>
const fs = require("fs");
const path = require("path");
const HCL = require(path.resolve(process.argv[3]));
const dir = process.argv[2];
const out = {};
for (const name of fs.readdirSync(dir).sort()) {
  const text = fs.readFileSync(path.join(dir, name), "utf8");
  let result;
  try {
    const json = HCL.parse(text);
    if (typeof json !== "string" || json.startsWith("unable to parse")) {
      result = { ok: false, error: String(json) };
    } else {
      JSON.parse(json);
      result = { ok: true, json };
    }
  } catch (e) {
    result = { ok: false, error: String(e) };
  }
  out[name] = result;
}
process.stdout.write(JSON.stringify(out));
