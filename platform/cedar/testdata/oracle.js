// Runs the reference Cedar engine over a list of cases read as JSON from
// standard input and writes one result per case as JSON to standard output.
// Usage: node oracle.js <path of the @cedar-policy/cedar-wasm package>
'use strict';
const fs = require('fs');
const path = require('path');

const cedar = require(path.join(process.argv[2], 'nodejs'));
const cases = JSON.parse(fs.readFileSync(0, 'utf8'));
const results = cases.map((c) => {
  const principal = { type: 'Workload', id: c.principal };
  const answer = cedar.isAuthorized({
    principal,
    action: { type: 'Action', id: 'getBVXAT' },
    resource: { type: 'WorkloadConnection', id: c.resource },
    context: {},
    policies: { staticPolicies: { 'bvxat-policy': c.policy } },
    entities: [{ uid: principal, attrs: c.attrs, parents: [] }],
  });
  if (answer.type !== 'success') {
    return { parsed: false, detail: answer.errors.map((e) => e.message).join('; ') };
  }
  const d = answer.response.diagnostics;
  return {
    parsed: true,
    decision: answer.response.decision,
    reasons: d.reason,
    errors: d.errors.map((e) => e.error.message),
  };
});
process.stdout.write(JSON.stringify(results));
