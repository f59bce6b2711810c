// An independent JOSE implementation (npm "jose", pinned in tests/) for the
// interoperability tests; the same protocol as oracle.py:
// {"ops": [...]} on stdin, {"results": [...]} on stdout.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const jose = await import(pathToFileURL(join(root, 'tests', 'node_modules', 'jose', 'dist', 'webapi', 'index.js')));

const enc = new TextEncoder();
const dec = new TextDecoder();
const curveOfEs = { ES256: 'P-256', ES384: 'P-384', ES512: 'P-521' };

async function keygen(op) {
  let alg;
  let options = { extractable: true };
  if (op.kty === 'RSA') {
    alg = 'RSA-OAEP-256';
    options.modulusLength = op.bits ?? 2048;
  } else if (op.kty === 'EC') {
    alg = 'ECDH-ES';
    options.crv = op.crv;
  } else {
    alg = 'EdDSA';
    options.crv = 'Ed25519';
  }
  const { publicKey, privateKey } = await jose.generateKeyPair(alg, options);
  return { private: await jose.exportJWK(privateKey), public: await jose.exportJWK(publicKey) };
}

async function sign(op) {
  const options = { extractable: true };
  if (op.alg === 'EdDSA') options.crv = 'Ed25519';
  const { publicKey, privateKey } = await jose.generateKeyPair(op.alg, options);
  const header = { alg: op.alg };
  if (op.kid) header.kid = op.kid;
  const token = await new jose.CompactSign(enc.encode(op.payload)).setProtectedHeader(header).sign(privateKey);
  return { public: await jose.exportJWK(publicKey), token };
}

async function verify(op) {
  try {
    const key = await jose.importJWK(op.jwk, op.alg);
    const { payload } = await jose.compactVerify(op.token, key, { algorithms: [op.alg] });
    return { ok: true, payload: dec.decode(payload) };
  } catch (e) {
    return { ok: false, error: `${e.name}: ${e.message}` };
  }
}

async function encrypt(op) {
  const key = await jose.importJWK(op.jwk, op.alg);
  const plaintext = enc.encode(op.plaintext);
  const form = op.serialization ?? 'compact';
  if (form === 'compact') {
    return { jwe: await new jose.CompactEncrypt(plaintext).setProtectedHeader({ alg: op.alg, enc: op.enc }).encrypt(key) };
  }
  if (form === 'flattened') {
    const jwe = await new jose.FlattenedEncrypt(plaintext).setProtectedHeader({ alg: op.alg, enc: op.enc }).encrypt(key);
    return { jwe: JSON.stringify(jwe) };
  }
  const jwe = await new jose.GeneralEncrypt(plaintext)
    .setProtectedHeader({ enc: op.enc })
    .addRecipient(key)
    .setUnprotectedHeader({ alg: op.alg })
    .encrypt();
  return { jwe: JSON.stringify(jwe) };
}

async function decrypt(op) {
  try {
    const key = await jose.importJWK(op.jwk, op.alg);
    const options = { keyManagementAlgorithms: [op.alg], contentEncryptionAlgorithms: [op.enc] };
    const text = op.jwe.trimStart();
    let result;
    if (text.startsWith('{')) {
      const obj = JSON.parse(text);
      result = obj.recipients
        ? await jose.generalDecrypt(obj, key, options)
        : await jose.flattenedDecrypt(obj, key, options);
    } else {
      result = await jose.compactDecrypt(text, key, options);
    }
    return { ok: true, plaintext: dec.decode(result.plaintext) };
  } catch (e) {
    return { ok: false, error: `${e.name}: ${e.message}` };
  }
}

const ops = { keygen, sign, verify, encrypt, decrypt };
const request = JSON.parse(readFileSync(0, 'utf8'));
const results = [];
for (const op of request.ops) results.push(await ops[op.op](op));
process.stdout.write(JSON.stringify({ results }));
