// Parses every file of a directory with the reference HCL v1 parser and
// prints {"<file>": {"ok": true, "json": "<its JSON>"} | {"ok": false, "error": "..."}}.
// Usage: node oracle.js <corpus dir> <path of the js-hcl-parser package>
// The reference recurses once for each level of a document, a block's
// labels included, and runs out of node's default stack near 330 levels: it
// runs in a worker with stack enough for documents at our 500 levels.
const fs = require("fs");
const path = require("path");
const { Worker, isMainThread, parentPort, workerData } = require("worker_threads");

if (isMainThread) {
  const worker = new Worker(__filename, {
    workerData: { dir: process.argv[2], pkg: path.resolve(process.argv[3]) },
    resourceLimits: { stackSizeMb: 64 },
  });
  worker.on("message", (out) => process.stdout.write(out));
  worker.on("error", (e) => {
    process.stderr.write(String(e) + "\n");
    process.exitCode = 1;
  });
} else {
  const HCL = require(workerData.pkg);
  const dir = workerData.dir;
  const out = {};
  for (const name of fs.readdirSync(dir).sort()) {
    const text = fs.readFileSync(path.join(dir, name), "utf8");
    let result;
    try {
      const json = HCL.parse(text);
      if (typeof json !== "string" || json.startsWith("unable to parse")) {
        result = { ok: false, error: String(json) };
      } else {
        // Compact: the reference indents each level, which near the bound
        // makes megabytes.
        result = { ok: true, json: JSON.stringify(JSON.parse(json)) };
      }
    } catch (e) {
      result = { ok: false, error: String(e) };
    }
    out[name] = result;
  }
  parentPort.postMessage(JSON.stringify(out));
}
