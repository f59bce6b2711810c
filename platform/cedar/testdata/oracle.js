// Runs the reference Cedar engine over a list of cases read as JSON from
// standard input and writes one result per case as JSON to standard output.
// Usage: node oracle.js <path of the @cedar-policy/cedar-wasm package>
// As a module: answer(cedar, case) gives one case's result.
'use strict';
const fs = require('fs');
const path = require('path');

function answer(cedar, c) {
  const principal = { type: 'Workload', id: c.principal };
  const a = cedar.isAuthorized({
    principal,
    action: { type: 'Action', id: 'getBVXAT' },
    resource: { type: 'WorkloadConnection', id: c.resource },
    context: {},
    policies: { staticPolicies: { 'bvxat-policy': c.policy } },
    entities: [{ uid: principal, attrs: c.attrs, parents: [] }],
  });
  if (a.type !== 'success') {
    return { parsed: false, detail: a.errors.map((e) => e.message).join('; ') };
  }
  const d = a.response.diagnostics;
  return {
    parsed: true,
    decision: a.response.decision,
    reasons: d.reason,
    errors: d.errors.map((e) => e.error.message),
  };
}

module.exports = { answer };

if (require.main === module) {
  const cedar = require(path.join(process.argv[2], 'nodejs'));
  const cases = JSON.parse(fs.readFileSync(0, 'utf8'));
  process.stdout.write(JSON.stringify(cases.map((c) => answer(cedar, c))));
}
