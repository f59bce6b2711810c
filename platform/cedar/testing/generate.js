// Generates Cedar policies of the token issuer's request shape from a
// seed: grammar-built policies over the principal's attributes, written
// with every kind of white space, line end and comment the language has,
// string literals with escapes and raw control characters, and byte-level
// mutations of those. The same seed gives the same cases.
'use strict';

// mulberry32: small, fast, and the same on every machine.
function makeRandom(seed) {
  let a = seed >>> 0;
  const u32 = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (t ^ (t >>> 14)) >>> 0;
  };
  return {
    int: (n) => u32() % n,
    chance: (p) => u32() / 4294967296 < p,
    pick: (xs) => xs[u32() % xs.length],
  };
}

const ATTRS = {
  sub: 'alice',
  email: 'alice@example.com',
  team: 'eng',
  n: '5',
  addr: '10.1.2.3',
  amount: '12.50',
  empty: '',
  repository: 'acme/payments',
  when: '2024-10-15T11:35:00Z',
};

// White space the language skips between tokens, and what is not.
const SPACES = [' ', ' ', ' ', '  ', '\t', '\n', '\r', '\r\n', '\n\r', '\v', '\f', '\u00a0',
  '\u0085', '\u2028', '\u2029', '\u3000', '\u200b', '\ufeff'];
const LINE_ENDS = ['\n', '\r', '\r\n', '\u2028', '\u0085', '\f', ''];

// Pieces of string literal contents.
const STRING_PIECES = ['a', 'alice', 'eng', 'acme/payments', '*', '\\*', '\\n', '\\r', '\\t',
  '\\\\', '\\0', "\\'", '\\"', '\\x41', '\\x2a', '\\x7f', '\\x80', '\\u{61}', '\\u{2a}',
  '\\u{1F600}', '\\u{1_F600}', '\\u{110000}', '\\u{d800}', '\\q', '\\', '\r', '\n', '\r\n',
  '\t', '\u0000', '\u0085', '\u2028', 'é', '😀', ' ', '//', '"', '\\\r', '\\\n', '10.1.2.3',
  '12.50', '2024-10-15', '1h', '-', '.'];

class Writer {
  constructor(rnd) {
    this.rnd = rnd;
  }

  // Space between tokens: usually one blank, sometimes other kinds, a
  // comment with one of the line ends.
  ws(required) {
    const r = this.rnd;
    if (!required && r.chance(0.7)) return '';
    if (r.chance(0.85)) return ' ';
    if (r.chance(0.75)) return r.pick(SPACES);
    let body = r.pick(['', ' x', ' CI only', ' "q', ' when { false }', ' ;', ' \\']);
    return ' //' + body + r.pick(LINE_ENDS);
  }

  str() {
    const r = this.rnd;
    if (r.chance(0.65)) return '"' + r.pick(Object.values(ATTRS).concat(['x', 'bob', ''])) + '"';
    let s = '';
    const n = r.int(4);
    for (let i = 0; i < n; i++) s += r.pick(STRING_PIECES);
    return '"' + s + '"';
  }

  entity(type) {
    const r = this.rnd;
    const t = type || r.pick(['Workload', 'Action', 'WorkloadConnection', 'A::B', 'Other']);
    const id = r.chance(0.7)
      ? r.pick(['alice', 'getBVXAT', 'team-1/connections/workloads/conn-1', 'bob'])
      : this.str().slice(1, -1);
    return t + '::"' + id + '"';
  }

  attr() {
    const r = this.rnd;
    return r.chance(0.9) ? r.pick(Object.keys(ATTRS)) : r.pick(['missing', 'if', 'has', '_x']);
  }

  // An expression whose value is a string.
  text(depth) {
    const r = this.rnd;
    switch (r.int(depth > 0 ? 5 : 3)) {
      case 0:
        return this.str();
      case 1:
        return 'principal.' + this.attr();
      case 2:
        return 'principal["' + this.attr() + '"]';
      case 3:
        return 'if ' + this.bool(depth - 1) + ' then ' + this.text(depth - 1) + ' else ' +
          this.text(depth - 1);
      default:
        return '(' + this.text(depth - 1) + ')';
    }
  }

  num(depth) {
    const r = this.rnd;
    switch (r.int(depth > 0 ? 4 : 2)) {
      case 0:
        return r.pick(['0', '1', '5', '-1', '9223372036854775807', '-9223372036854775808',
          '9223372036854775808', '007', '-0']);
      case 1:
        return r.pick(['principal.n', '[1, 2].length', 'context.n']);
      case 2:
        return this.num(depth - 1) + this.ws() + r.pick(['+', '-', '*']) + this.ws() +
          this.num(depth - 1);
      default:
        return '-' + this.num(depth - 1);
    }
  }

  ext() {
    const r = this.rnd;
    switch (r.int(5)) {
      case 0:
        return 'ip(' + this.text(0) + ').' +
          r.pick(['isIpv4()', 'isIpv6()', 'isLoopback()', 'isMulticast()',
            'isInRange(ip("10.0.0.0/8"))']);
      case 1:
        return 'decimal(' + r.pick(['"12.50"', 'principal.amount', '"1.23456"', '"x"']) +
          ').' + r.pick(['lessThan(decimal("20.0"))', 'greaterThanOrEqual(decimal("12.5"))']);
      case 2:
        return 'datetime(' + r.pick(['"2024-10-15"', 'principal.when', '"2024-10-15T11:35:00Z"',
          '"2024-13-01"']) + ') < datetime("2025-01-01")';
      case 3:
        return 'duration(' + r.pick(['"1h"', '"-1d2h"', '"1x"', '"1h30m"']) +
          ').toMilliseconds() > 0';
      default:
        return 'ip(' + this.str() + ') == ip("10.1.2.3")';
    }
  }

  bool(depth) {
    const r = this.rnd;
    const leaf = () => {
      switch (r.int(9)) {
        case 0:
          return r.pick(['true', 'false']);
        case 1: {
          if (r.chance(0.5)) {
            // An attribute against its own value, or nearly: conditions that hold.
            const name = r.pick(Object.keys(ATTRS));
            return 'principal.' + name + this.ws() + r.pick(['==', '==', '!=']) + this.ws() +
              (r.chance(0.8) ? '"' + ATTRS[name] + '"' : this.str());
          }
          return this.text(depth) + this.ws() + r.pick(['==', '!=']) + this.ws() +
            this.text(depth);
        }
        case 2:
          return 'principal' + this.ws(true) + 'has' + this.ws(true) +
            (r.chance(0.5) ? this.attr() : this.str());
        case 3:
          return this.text(depth) + this.ws(true) + 'like' + this.ws(true) + this.str();
        case 4:
          return this.num(depth) + this.ws() + r.pick(['<', '<=', '>', '>=', '==']) + this.ws() +
            this.num(depth);
        case 5:
          return 'principal' + this.ws(true) + r.pick(['is Workload', 'is Other', 'in ' +
            this.entity(), '== ' + this.entity()]);
        case 6:
          return '[' + this.text(0) + ', ' + this.text(0) + '].' +
            r.pick(['contains(' + this.text(0) + ')', 'containsAny([' + this.text(0) + '])',
              'containsAll([])', 'isEmpty()']);
        case 7:
          return this.ext();
        default:
          return '{"a": ' + this.text(0) + ', ' + this.str() + ': 1} has ' +
            r.pick(['a', '"a"', 'b']);
      }
    };
    if (depth <= 0) return leaf();
    switch (r.int(6)) {
      case 0:
        return this.bool(depth - 1) + this.ws() + r.pick(['&&', '||']) + this.ws() +
          this.bool(depth - 1);
      case 1:
        return '!' + this.ws() + this.bool(depth - 1);
      case 2:
        return '(' + this.bool(depth - 1) + ')';
      case 3:
        return 'if ' + this.bool(depth - 1) + ' then ' + this.bool(depth - 1) + ' else ' +
          this.bool(depth - 1);
      default:
        return leaf();
    }
  }

  scope() {
    const r = this.rnd;
    const part = (v, type) => {
      switch (r.int(5)) {
        case 0:
          return v + this.ws() + '==' + this.ws() + this.entity(type);
        case 1:
          return v + this.ws(true) + 'in' + this.ws(true) + (v === 'action'
            ? '[' + this.entity('Action') + ']' : this.entity(type));
        case 2:
          return v === 'action' ? v : v + this.ws(true) + 'is' + this.ws(true) + type;
        default:
          return v;
      }
    };
    const w = (s) => this.ws() + s + this.ws();
    return '(' + w(part('principal', 'Workload')) + ',' + w(part('action', 'Action')) + ',' +
      w(part('resource', 'WorkloadConnection')) + ')';
  }

  policy() {
    const r = this.rnd;
    let p = this.ws();
    if (r.chance(0.15)) p += '@id(' + this.str() + ')' + this.ws(true);
    p += r.chance(0.8) ? 'permit' : 'forbid';
    p += this.ws() + this.scope();
    const conditions = r.int(3);
    for (let i = 0; i < conditions; i++) {
      p += this.ws(true) + (r.chance(0.8) ? 'when' : 'unless') + this.ws() + '{' + this.ws() +
        this.bool(r.int(4)) + this.ws() + '}';
    }
    return p + this.ws() + ';' + this.ws();
  }
}

const MUTATION_CHARS = ['\r', '\n', '\r\n', '"', '\\', '/', '//', '*', ' ', ';', '{', '}', '(',
  ')', '\u2028', '\u0085', 'a', '0', '.', ':', '::', ','];

function mutate(rnd, text) {
  const chars = Array.from(text);
  const edits = 1 + rnd.int(3);
  for (let i = 0; i < edits; i++) {
    const at = rnd.int(chars.length + 1);
    switch (rnd.int(3)) {
      case 0:
        chars.splice(at, 0, rnd.pick(MUTATION_CHARS));
        break;
      case 1:
        chars.splice(at, 1);
        break;
      default:
        chars.splice(at, 1, rnd.pick(MUTATION_CHARS));
    }
  }
  return chars.join('');
}

// `count` cases of the form testdata/oracle.js reads.
function generate(seed, count) {
  const rnd = makeRandom(seed);
  const w = new Writer(rnd);
  const cases = [];
  for (let i = 0; i < count; i++) {
    let policy = w.policy();
    if (rnd.chance(0.2)) policy = mutate(rnd, policy);
    // Line breaks of another system: every LF written as CR or CRLF.
    if (rnd.chance(0.05)) policy = policy.replace(/\n/g, rnd.pick(['\r', '\r\n']));
    const attrs = Object.assign({}, ATTRS);
    if (rnd.chance(0.3)) attrs.sub = rnd.pick(['bob', 'alice\r', 'a\nb', '']);
    cases.push({
      principal: rnd.chance(0.9) ? 'alice' : 'ali\rce',
      resource: 'team-1/connections/workloads/conn-1',
      attrs,
      policy,
    });
  }
  return cases;
}

module.exports = { generate };
