// The generated differential: policies from generate.js, each decided by
// the reference engine (@cedar-policy/cedar-wasm, in-process) and by this
// engine (the cedar_answers program), compared as the corpus test compares
// them. Prints the counts and the first disagreements; exits 1 when any
// case disagrees, 77 when the reference is not installed.
//
//   node differential.js --answers build/test/platform/cedar/testing/cedar_answers \
//     [--cedar tests/node_modules/@cedar-policy/cedar-wasm] [--cases 100000] [--seed 1] \
//     [--show 10]
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { generate } = require('./generate');
const { answer } = require('../testdata/oracle');

function args() {
  const root = path.resolve(__dirname, '../../..');
  const out = {
    answers: '',
    cedar: path.join(root, 'tests/node_modules/@cedar-policy/cedar-wasm'),
    cases: 100000,
    seed: 1,
    show: 10,
    batch: 5000,
  };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in out) || i + 1 >= argv.length) throw new Error('unknown or bare flag ' + argv[i]);
    out[key] = typeof out[key] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
  }
  if (!out.answers) throw new Error('--answers <path of cedar_answers> is required');
  return out;
}

function same(a, b) {
  if (a.parsed !== b.parsed) return false;
  if (!a.parsed) return true;
  return a.decision === b.decision && JSON.stringify(a.reasons) === JSON.stringify(b.reasons) &&
    (a.errors.length > 0) === (b.errors.length > 0);
}

function describe(o) {
  if (!o.parsed) return 'parse error (' + o.detail + ')';
  return o.decision + ' reasons=' + JSON.stringify(o.reasons) + ' errors=' +
    JSON.stringify(o.errors);
}

// What a disagreement is about, so that a run's figure reads by class.
function classOf(c) {
  return c.policy.includes('\r') ? 'with a raw CR' : 'without a raw CR';
}

function main() {
  const o = args();
  if (!fs.existsSync(path.join(o.cedar, 'package.json'))) {
    // Left out where the reference is not installed, as the corpus test is;
    // never in CI.
    console.log('the reference engine is not installed (cd tests && npm ci)');
    process.exitCode = process.env.CI === 'true' ? 1 : 77;
    return;
  }
  const cedar = require(path.join(o.cedar, 'nodejs'));
  const cases = generate(o.seed, o.cases);
  const totals = { cases: 0, referenceThrew: 0, parseErrors: 0, allows: 0, evaluationErrors: 0 };
  const disagreements = [];
  const byClass = {};
  for (let start = 0; start < cases.length; start += o.batch) {
    const batch = cases.slice(start, start + o.batch);
    const run = spawnSync(o.answers, [], {
      input: JSON.stringify(batch),
      maxBuffer: 1 << 30,
      encoding: 'utf8',
    });
    if (run.status !== 0) {
      throw new Error('cedar_answers failed: ' + (run.error || run.stderr || run.status));
    }
    const ours = JSON.parse(run.stdout);
    for (let i = 0; i < batch.length; i++) {
      const c = batch[i];
      let want;
      try {
        want = answer(cedar, c);
      } catch (e) {
        // Not an answer to compare with.
        totals.referenceThrew++;
        continue;
      }
      totals.cases++;
      totals.parseErrors += want.parsed ? 0 : 1;
      totals.allows += want.parsed && want.decision === 'allow' ? 1 : 0;
      totals.evaluationErrors += want.parsed && want.errors.length > 0 ? 1 : 0;
      if (same(ours[i], want)) continue;
      const cls = classOf(c);
      byClass[cls] = (byClass[cls] || 0) + 1;
      disagreements.push({ c, want, got: ours[i] });
    }
  }
  console.log('seed %d: %d cases compared (%d parse errors, %d allows, %d with evaluation ' +
    'errors by the reference); the reference threw on %d', o.seed, totals.cases,
  totals.parseErrors, totals.allows, totals.evaluationErrors, totals.referenceThrew);
  console.log('disagreements: %d %s', disagreements.length, JSON.stringify(byClass));
  for (const d of disagreements.slice(0, o.show)) {
    console.log('\n  policy:    %s\n  attrs:     %s\n  reference: %s\n  ours:      %s',
      JSON.stringify(d.c.policy), JSON.stringify(d.c.attrs), describe(d.want),
      describe(d.got));
  }
  process.exitCode = disagreements.length ? 1 : 0;
}

main();
