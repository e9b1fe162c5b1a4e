// Differential test of our URL parser against Node's URL.
//
//   node oracle.mjs generate <urltestdata.json> <inputs.jsonl> <node.jsonl>
//   node oracle.mjs compare  <inputs.jsonl> <node.jsonl> <ours.jsonl>
//
// generate writes a seeded corpus (the web-platform-tests inputs, mutations of
// them and URLs built from a small grammar), one [input, base] a line, and
// Node's answer for each. compare reads our parser's answers and prints every
// difference. Differences with a known cause are counted apart:
//   idna          the host goes through IDNA, where Node uses ICU's UTS #46
//                 tables and we use libidn2 (older Unicode, DNS length and
//                 hyphen rules on the labels it converts);
//   node-caret    Node 20 leaves "^" in paths, the current standard encodes it;
//   node-opaque   Node 20 keeps spaces that end an opaque path before "?" or
//                 "#", the current standard drops them;
//   node-dotdot   Node 20 leaves a non-special URL whose path ends in ".."
//                 above the root with the empty path ("sc://h/.." gives
//                 "sc://h"), the standard with the path "/";
//   node-hash     Node 20 resolves any input holding a "#" against a base with
//                 an opaque path ("/p#x" on "about:blank"), the standard only
//                 an input that starts with "#";
//   node-dots     Node 20 leaves "." and ".." segments in a path that also has
//                 a segment starting with "." and more ("/a/.r/../b");
//   node-drive    Node 20 takes a first file path segment such as "a:b@c" for
//                 a drive letter that ".." may not remove.
// An idna difference counts as explained only with one of these causes:
//   bidi-guard    right-to-left text in the domain, so we keep libidn2's
//                 refusal of a symbol or a long label (see src/url/host.cpp);
//   ascii-alabel  an "xn--" label that decodes to ASCII only, which UTS #46
//                 (15.1 on) refuses and Node 20 accepts.
// Anything else is a failure. The last line reads "url-oracle: N passed, M failed".
import { readFileSync, writeFileSync } from 'node:fs';
import { domainToUnicode } from 'node:url';

const FIELDS = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash', 'origin'];

// ---------------------------------------------------------------- generation

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function makeGenerator(seed) {
  const rnd = mulberry32(seed);
  const int = (n) => Math.floor(rnd() * n);
  const pick = (list) => list[int(list.length)];
  const chance = (p) => rnd() < p;
  const repeat = (n, f) => Array.from({ length: n }, f).join('');

  const SCHEMES = ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'HTTP', 'hTtPs', 'FILE',
    'foo', 'sc', 'web+demo', 'a1.b-c+d', 'blob', 'data', 'mailto', 'javascript', 'nonspecial'];
  const ASCII_LABELS = ['example', 'EXAMPLE', 'a', 'b-c', 'x_y', 'localhost', 'LocalHost',
    'com', 'org', 'www', 'test', 'ab--cd', '-lead', 'trail-', 'xn--fa-hia', 'XN--NXASMQ6B',
    'xn--', 'xn--a', 'xn--zca', 'xn--ls8h', 'xn--n3h', '0', '1', '09', '0x1', '0xg', '123',
    'a%41', '%62c', '%2e', 'xn--a-yoc', 'xn--zn7c', 'xn--1ug', 'xn--mhb', 'xn--a---kp0a',
    'xn----xhn', 'xn--1ch', 'x'.repeat(70)];
  const UNICODE_LABELS = ['bücher', 'faß', 'Faß', 'ςσ', 'ПРИМЕР', '例え', '日本語', 'ＡＢＣ',
    '☃', '💩', 'ab\u00ADcd', 'ü-x', 'café', 'שלום', 'مثال', 'ä%C3%A4', '%C3%BC', '%E2%98%83',
    'a\u200Db', 'ᄀ', 'ǅ', 'Ⅻ', '①', 'ﬁ', 'x\u0301', 'a†--', '-†', 'ab--cé', '-é', 'é-', '≠', '≮',
    'ශ්\u200Dරී', 'نامه\u200Cای', 'a\u200Cb', '\u0301a', 'x0123456789012345678901234567890123456789012345678901234567890†',
    '例え'.repeat(20), 'Straße'.repeat(12), 'ü'.repeat(70), 'ｘｎ－－ｚｃａ', '－é'];
  const DOTS = ['.', '.', '.', '.', '。', '．'];
  const IPV4 = ['127.0.0.1', '0x7f.1', '0177.0.0.1', '2130706433', '4294967295',
    '4294967296', '1.2.3.4.', '1.2.3.4.5', '256.0.0.1', '1.2.3.09', '0x.0x.0', '1.0x100.3',
    '10.0.0.256', '0xffffffff', '0.0.0.0', '192.168.1.10', '172.31.255.1', '1.2.0x10000',
    '08', '0x', '1..2', '%31.2.3.4', '１２７.0.0.1'];
  const IPV6 = ['[::1]', '[::]', '[1:2:3:4:5:6:7:8]', '[1::8]', '[::ffff:127.0.0.1]',
    '[0:0:0:0:0:0:0:0]', '[1:0:0:2:0:0:0:3]', '[1:0:0:0:2:0:0:3]', '[FEDC:ba98::1]',
    '[1:2]', '[::1::]', '[g::]', '[::1.2.3]', '[1:2:3:4:5:6:7:8:9]', '[::1.2.3.04]',
    '[::127.0.0.1]', '[1:2:3:4:5:6:1.2.3.4]', '[1:2:3:4:5:6:7:1.2.3.4]', '[0::0:0]',
    '[:1]', '[1:]', '[::%31]', '[::1]x', '[]', '[', '[0000:00000::]'];
  const USERINFO = ['', '', '', '', 'user@', 'user:pass@', ':pass@', '@', 'u@v@', 'us er:p%41ss@',
    'üser:pä@', ':@', 'a:b:c@', 'user:@', 'x%40y@', 'u\\v@', 'u;v=w@'];
  const PORTS = ['', '', '', '', ':', ':80', ':443', ':21', ':0', ':8080', ':65535', ':65536',
    ':0080', ':8a', ':-1', ':99999999999', ':00000000000000000000443'];
  const SEGMENTS = ['a', 'b', 'dir', '.', '..', '%2e', '%2E%2e', '.%2E', 'C:', 'c|', 'x y',
    'ü', '%', '%zz', 'a^b', '{}', '`', 'q"r', '<>', "it's", 'x%20y', ';p=1', '~user', '', '@',
    ':', 'a\\b', 'Ⅻ', '💩', '\u0000', '\u007f'];
  const QUERIES = ['', '', '?', '?a=b', '?a b', "?'\"<>", '?ü', '?a=1&b=2', '?%zz', '?x?y', '?`{}^'];
  const FRAGMENTS = ['', '', '#', '#x', '#a b', '#`<>"', '#ü', '#x#y', '#%41', '#?q'];
  const BASES = [null, null, 'http://example.org/foo/bar', 'https://user:pw@h:8080/a/b?q#f',
    'file:///C:/dir/file', 'file://host/dir/', 'file:///tmp/x', 'sc://h/p/q', 'about:blank',
    'data:text/plain,x', 'nonspecial:/p/q', 'foo://host/p/', 'http://[::1]/x/'];
  const RELATIVE = ['//host/p', '/p', 'p', '?q', '#f', '../x', '', '\\\\x\\y', 'C:/x', 'file:x',
    'http:x', 'http:/x', 'https:', '/.//p', '..', './/p', 'c|', '//', '\\', 'sc:x', '/C|/x',
    '//C:/x', '../../..', 'a/./b/../c'];
  const NOISE = ['/', '\\', ':', '@', '?', '#', '%', '[', ']', '.', '-', '_', '~', ' ', '\t',
    '\n', '!', '$', '&', "'", '(', ')', '*', '+', ',', ';', '=', '<', '>', '^', '`', '{', '|',
    '}', '"', 'a', 'Z', '0', '9', 'é', 'ß', '☃', '💩', '。', '\u0000', '\u001f', '\u007f',
    '\u00a0', '\u2028', '\ufffd', '%2e', '%41', '%C3%A9', '%00', '%zz', 'xn--', '::', '//'];

  const labelList = (unicodeOdds) => {
    const n = 1 + int(3);
    const labels = [];
    for (let i = 0; i < n; i++) labels.push(chance(unicodeOdds) ? pick(UNICODE_LABELS) : pick(ASCII_LABELS));
    let out = labels[0];
    for (let i = 1; i < n; i++) out += pick(DOTS) + labels[i];
    if (chance(0.05)) out += '.';
    return out;
  };

  const randomIpv6 = () => {
    const pieces = Array.from({ length: 8 }, () => (chance(0.5) ? 0 : int(0x10000)));
    const text = pieces.map((p) => p.toString(16));
    if (chance(0.4)) {
      const from = int(8);
      const to = from + 1 + int(8 - from);
      return '[' + text.slice(0, from).join(':') + '::' + text.slice(to).join(':') + ']';
    }
    return '[' + text.join(':') + ']';
  };

  const host = (special) => {
    const r = rnd();
    if (r < 0.45) return labelList(0.15);
    if (r < 0.65) return pick(IPV4);
    if (r < 0.75) return pick(IPV6);
    if (r < 0.82) return randomIpv6();
    if (r < 0.87) return '';
    if (!special && r < 0.95) return pick(['h%20st', 'a b', 'ü', 'x^y', 'a%zz', 'h|', 'exa<mple']);
    return labelList(0) + pick(NOISE);
  };

  const path = () => {
    const n = int(5);
    let out = '';
    for (let i = 0; i < n; i++) out += (chance(0.85) ? '/' : '\\') + pick(SEGMENTS);
    return out;
  };

  const grammarUrl = () => {
    const scheme = pick(SCHEMES);
    const lower = scheme.toLowerCase();
    const special = ['http', 'https', 'ws', 'wss', 'ftp', 'file'].includes(lower);
    if (lower === 'blob' && chance(0.7)) {
      return [scheme + ':' + grammarUrl()[0], null];
    }
    let text = scheme + ':';
    const form = rnd();
    if (form < 0.7) {
      text += pick(['//', '//', '//', '/', '\\\\', '///', '/\\', '']);
      text += lower === 'file' && chance(0.4) ? pick(['', 'localhost', 'C:', 'c|', 'host']) :
        pick(USERINFO) + host(special) + (lower === 'file' ? '' : pick(PORTS));
      text += path();
    } else if (form < 0.85) {
      text += pick(['opaque', 'x y ', 'a:b@c', ',text', 'te\u00e9st', '  ', 'x%20 ', 'alert(1)']);
    } else {
      text += path();
    }
    text += pick(QUERIES) + pick(FRAGMENTS);
    if (chance(0.1)) text = pick([' ', '\t', '\u0000', '\n', '\u001f']) + text;
    if (chance(0.1)) text += pick([' ', '\t', '\u0000', '\n', '\u001f']);
    if (chance(0.1)) {
      const cps = Array.from(text);
      cps.splice(int(cps.length + 1), 0, pick(['\t', '\n', '\r']));
      text = cps.join('');
    }
    return [text, null];
  };

  const relativeUrl = () => {
    const base = pick(BASES.filter((b) => b !== null));
    let text = pick(RELATIVE);
    if (chance(0.4)) text += path();
    if (chance(0.3)) text += pick(QUERIES) + pick(FRAGMENTS);
    return [text, base];
  };

  const mutate = ([input, base]) => {
    let cps = Array.from(input);
    const rounds = 1 + int(3);
    for (let k = 0; k < rounds; k++) {
      const at = int(cps.length + 1);
      switch (int(6)) {
        case 0: cps.splice(at, 0, ...Array.from(pick(NOISE))); break;
        case 1: cps.splice(at, 1); break;
        case 2: cps.splice(at, 1, ...Array.from(pick(NOISE))); break;
        case 3: { const len = int(6); cps.splice(at, 0, ...cps.slice(at, at + len)); break; }
        case 4: if (cps[at]) cps[at] = chance(0.5) ? cps[at].toUpperCase() : cps[at].toLowerCase(); break;
        default: cps = cps.slice(0, at); break;
      }
    }
    const newBase = chance(0.2) ? pick(BASES) : base;
    return [cps.join(''), newBase];
  };

  return { grammarUrl, relativeUrl, mutate, pick, chance };
}

function nodeAnswer([input, base]) {
  let url;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    return { failure: true };
  }
  const out = {};
  for (const f of FIELDS) out[f] = url[f];
  return out;
}

function generate(wptPath, inputsPath, nodePath) {
  const seed = Number(process.env.URL_ORACLE_SEED ?? 20261214);
  const count = Number(process.env.URL_ORACLE_COUNT ?? 6000);
  const gen = makeGenerator(seed);
  const wpt = JSON.parse(readFileSync(wptPath, 'utf8'))
    .filter((c) => typeof c === 'object')
    .map((c) => [c.input.toWellFormed(), c.base === null ? null : c.base.toWellFormed()]);
  const cases = [...wpt];
  while (cases.length < wpt.length + count) {
    if (gen.chance(0.4)) cases.push(gen.mutate(gen.pick(wpt)));
    else if (gen.chance(0.75)) cases.push(gen.grammarUrl());
    else cases.push(gen.relativeUrl());
  }
  const wellFormed = cases.map(([i, b]) => [i.toWellFormed(), b === null ? null : b.toWellFormed()]);
  writeFileSync(inputsPath, wellFormed.map((c) => JSON.stringify(c)).join('\n') + '\n');
  writeFileSync(nodePath, wellFormed.map((c) => JSON.stringify(nodeAnswer(c))).join('\n') + '\n');
  console.log(`url-oracle: ${wellFormed.length} inputs (seed ${seed}, ${wpt.length} from the web-platform-tests)`);
}

// ---------------------------------------------------------------- comparison

const readLines = (path) => readFileSync(path, 'utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));

function sameAnswer(a, b) {
  if (a.failure || b.failure) return Boolean(a.failure) === Boolean(b.failure);
  return FIELDS.every((f) => a[f] === b[f]);
}

// Node 20 does not encode "^" in paths: compare with "%5E" read as "^".
function caretFree(answer) {
  if (answer.failure) return answer;
  const out = { ...answer };
  out.href = out.href.replaceAll('%5E', '^');
  out.pathname = out.pathname.replaceAll('%5E', '^');
  return out;
}

// Node 20 keeps spaces that end an opaque path before "?" or "#".
function opaqueSpaceFree(answer) {
  if (answer.failure || answer.pathname.startsWith('/') || answer.host !== '') return answer;
  const out = { ...answer };
  out.pathname = out.pathname.replace(/ +$/, '');
  const end = out.href.search(/[?#]/);
  const head = end < 0 ? out.href : out.href.slice(0, end);
  out.href = head.replace(/ +$/, '') + (end < 0 ? '' : out.href.slice(end));
  return out;
}

const SPECIAL = ['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'];

function dotdotExplains(node, ours) {
  if (node.failure || ours.failure || SPECIAL.includes(ours.protocol)) return false;
  if (node.pathname !== '' || ours.pathname !== '/') return false;
  if (!FIELDS.every((f) => f === 'href' || f === 'pathname' || node[f] === ours[f])) return false;
  for (let i = ours.href.indexOf('/'); i >= 0; i = ours.href.indexOf('/', i + 1)) {
    if (ours.href.slice(0, i) + ours.href.slice(i + 1) === node.href) return true;
  }
  return false;
}

function opaqueBase(base) {
  if (base === null) return false;
  try {
    const url = new URL(base);
    return !SPECIAL.includes(url.protocol) && url.host === '' && !url.pathname.startsWith('/');
  } catch {
    return false;
  }
}

function hashExplains([input, base], node, ours) {
  const cleaned = input.replace(/^[\x00-\x20]+/, '').replace(/[\t\n\r]/g, '');
  return !node.failure && ours.failure && ours.message === 'URL relativo senza base' &&
    opaqueBase(base) && cleaned.includes('#') && !cleaned.startsWith('#');
}

function isDotSegment(s) {
  return ['.', '%2e', '..', '.%2e', '%2e.', '%2e%2e'].includes(s.toLowerCase());
}

// Dot segments removed the way the URL parser does it.
function resolveDots(pathname) {
  const out = [];
  const segments = pathname.split('/').slice(1);
  segments.forEach((segment, i) => {
    const last = i === segments.length - 1;
    if (['..', '.%2e', '%2e.', '%2e%2e'].includes(segment.toLowerCase())) {
      out.pop();
      if (last) out.push('');
    } else if (isDotSegment(segment)) {
      if (last) out.push('');
    } else {
      out.push(segment);
    }
  });
  return out.map((s) => '/' + s).join('');
}

function withPath(answer, pathname) {
  const at = answer.href.indexOf(answer.pathname, answer.protocol.length);
  return { ...answer, pathname, href: answer.href.slice(0, at) + pathname + answer.href.slice(at + answer.pathname.length) };
}

function dotsExplains(node, ours) {
  if (node.failure || ours.failure || !node.pathname.startsWith('/')) return false;
  if (!node.pathname.split('/').some(isDotSegment)) return false;
  return sameAnswer(withPath(node, resolveDots(node.pathname)), ours);
}

function driveExplains(node, ours) {
  if (node.failure || ours.failure || node.protocol !== 'file:') return false;
  const first = node.pathname.split('/')[1] ?? '';
  if (!/^[A-Za-z][:|]./.test(first)) return false;
  return sameAnswer(withPath(node, node.pathname.slice(first.length + 1) || '/'), ours);
}

const RTL_TEXT = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]|[\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]|%d[7-9a-f]|%e0%a[0-3]/iu;

function idnaCause([input, base]) {
  const text = (input + ' ' + (base ?? '')).replace(/[\t\n\r]/g, '');
  const aLabels = [...text.matchAll(/xn--[a-z0-9-]*/gi)].map(([label]) => domainToUnicode(label.toLowerCase()));
  if (RTL_TEXT.test(text) || aLabels.some((unicode) => RTL_TEXT.test(unicode))) return 'bidi-guard';
  if (aLabels.some((unicode) => unicode !== '' && /^[\x00-\x7f]*$/.test(unicode))) return 'ascii-alabel';
  return 'other';
}

const IDNA_TRIGGER = /[^\x00-\x7f]|xn--|%[89a-f][0-9a-f]/i;

// A host that goes through IDNA on either side, and answers that differ only
// where the host is.
function idnaExplains([input, base], node, ours) {
  if (!IDNA_TRIGGER.test(input) && !(base && IDNA_TRIGGER.test(base))) return false;
  if (ours.failure && !node.failure) return ours.message === 'nome di dominio non valido';
  if (node.failure && !ours.failure) return /(^|\.)xn--/.test(ours.hostname);
  if (node.failure && ours.failure) return true;
  for (const f of FIELDS) {
    if (node[f] === ours[f]) continue;
    if (f === 'host' || f === 'hostname') continue;
    if (f === 'href' && ours.host !== '' && ours.href.replace(ours.host, node.host) === node.href) continue;
    if (f === 'origin' && ours.origin.replace(ours.host, node.host) === node.origin) continue;
    if (f === 'origin' && ours.protocol === 'blob:') continue;  // the inner URL's host
    return false;
  }
  return true;
}

function compare(inputsPath, nodePath, oursPath) {
  const inputs = readLines(inputsPath);
  const node = readLines(nodePath);
  const ours = readLines(oursPath);
  if (inputs.length !== node.length || inputs.length !== ours.length) {
    console.log(`answer counts differ: ${inputs.length} inputs, ${node.length} from Node, ${ours.length} ours`);
    console.log(`url-oracle: 0 passed, ${inputs.length} failed`);
    return 1;
  }
  const explained = {
    'idna/bidi-guard': [], 'idna/ascii-alabel': [], 'node-caret': [],
    'node-opaque': [], 'node-dotdot': [], 'node-hash': [], 'node-dots': [], 'node-drive': [],
  };
  const failures = [];
  let passed = 0;
  for (let i = 0; i < inputs.length; i++) {
    const n = node[i];
    const o = ours[i];
    if (o.error) {
      failures.push([inputs[i], n, o]);
      continue;
    }
    if (sameAnswer(n, o)) {
      passed++;
      continue;
    }
    const input = inputs[i][0];
    if (input.includes('^') && sameAnswer(caretFree(n), caretFree(o))) {
      explained['node-caret'].push([inputs[i], n, o]);
    } else if (sameAnswer(opaqueSpaceFree(n), opaqueSpaceFree(o)) ||
               (input.includes('^') && sameAnswer(opaqueSpaceFree(caretFree(n)), opaqueSpaceFree(caretFree(o))))) {
      explained['node-opaque'].push([inputs[i], n, o]);
    } else if (dotdotExplains(n, o) || (input.includes('^') && dotdotExplains(caretFree(n), caretFree(o)))) {
      explained['node-dotdot'].push([inputs[i], n, o]);
    } else if (hashExplains(inputs[i], n, o)) {
      explained['node-hash'].push([inputs[i], n, o]);
    } else if (dotsExplains(n, o) || (input.includes('^') && dotsExplains(caretFree(n), caretFree(o)))) {
      explained['node-dots'].push([inputs[i], n, o]);
    } else if (driveExplains(n, o) || (input.includes('^') && driveExplains(caretFree(n), caretFree(o)))) {
      explained['node-drive'].push([inputs[i], n, o]);
    } else if (idnaExplains(inputs[i], n, o) && idnaCause(inputs[i]) !== 'other') {
      explained[`idna/${idnaCause(inputs[i])}`].push([inputs[i], n, o]);
    } else {
      failures.push([inputs[i], n, o]);
    }
  }
  const show = ([[input, base], n, o]) => {
    const brief = (a) => (a.failure ? `failure${a.message ? ` (${a.message})` : ''}` : a.href);
    return `  ${JSON.stringify(input)}${base === null ? '' : ` base ${JSON.stringify(base)}`}: node ${brief(n)} | ours ${brief(o)}`;
  };
  const verbose = process.env.URL_ORACLE_VERBOSE === '1';
  for (const [kind, list] of Object.entries(explained)) {
    console.log(`explained (${kind}): ${list.length}`);
    for (const item of verbose ? list : list.slice(0, 8)) console.log(show(item));
    if (!verbose && list.length > 8) console.log(`  ... ${list.length - 8} more (URL_ORACLE_VERBOSE=1 lists them)`);
  }
  for (const [[input, base], n, o] of failures) {
    console.log(`MISMATCH ${JSON.stringify(input)}${base === null ? '' : ` base ${JSON.stringify(base)}`}`);
    console.log(`  node ${JSON.stringify(n)}`);
    console.log(`  ours ${JSON.stringify(o)}`);
  }
  const explainedCount = Object.values(explained).reduce((s, l) => s + l.length, 0);
  console.log(`url-oracle: ${explainedCount} differences explained, ${inputs.length} inputs`);
  console.log(`url-oracle: ${passed} passed, ${failures.length} failed`);
  return failures.length === 0 ? 0 : 1;
}

const [command, ...args] = process.argv.slice(2);
if (command === 'generate' && args.length === 3) {
  generate(...args);
} else if (command === 'compare' && args.length === 3) {
  process.exitCode = compare(...args);
} else {
  console.error('usage: oracle.mjs generate <urltestdata.json> <inputs.jsonl> <node.jsonl> | compare <inputs.jsonl> <node.jsonl> <ours.jsonl>');
  process.exitCode = 2;
}
