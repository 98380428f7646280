// The page's scripts: index.html loads them all from files (the page's Content
// Security Policy allows nothing inline), the classic scripts first and then
// main.js as an ES module; every module the page reaches resolves its imports
// and every script file is part of the page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const web = path.join(__dirname, '..', '..', 'app', 'web');
const js = path.join(web, 'js');
const html = fs.readFileSync(path.join(web, 'index.html'), 'utf8');

function scriptFiles(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...scriptFiles(p));
    else if (e.name.endsWith('.js')) out.push(p);
  }
  return out;
}

function importsOf(file) {
  const src = fs.readFileSync(file, 'utf8');
  return [...src.matchAll(/^import\s[^'"]*['"]([^'"]+)['"];?$/gm)].map((m) => path.resolve(path.dirname(file), m[1]));
}

// Modules fetched on first use: import('./x.js' + ...), the address a literal.
function laterImportsOf(file) {
  const src = fs.readFileSync(file, 'utf8');
  return [...src.matchAll(/\bimport\(\s*['"]([^'"]+)['"]/g)].map((m) => path.resolve(path.dirname(file), m[1]));
}

// Classic scripts a module runs on first use: script('js/x.js', ...), the page's address.
function laterScriptsOf(file) {
  const src = fs.readFileSync(file, 'utf8');
  return [...src.matchAll(/\bscript\(\s*'(js\/[^']+)'/g)].map((m) => path.join(web, m[1]));
}

test('index.html has no inline script, style or event handler', () => {
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
    assert.match(m[1], /\bsrc="/, 'a script without src: ' + m[0]);
    assert.equal(m[2].trim(), '', 'a script with inline code: ' + m[0]);
  }
  assert.doesNotMatch(html, /<style\b/i);
  assert.doesNotMatch(html, /\sstyle="/i);
  assert.doesNotMatch(html, /\son[a-z]+="/i);
});

test('the classic scripts come first, then main.js as the one module', () => {
  const tags = [...html.matchAll(/<script\b([^>]*)><\/script>/g)].map((m) => m[1]);
  const modules = tags.filter((a) => /type="module"/.test(a));
  assert.deepEqual(modules, [' type="module" src="js/main.js"']);
  assert.match(tags[tags.length - 1], /type="module"/, 'main.js loads after the classic scripts');
});

test('every script file is loaded by the page or imported by one of its modules', () => {
  const loaded = new Set([...html.matchAll(/src="(js\/[^"]+)"/g)].map((m) => path.join(web, m[1])));
  for (const f of scriptFiles(js)) for (const s of laterScriptsOf(f)) loaded.add(s);
  // The language files are fetched by i18n.js when their language is shown.
  for (const f of scriptFiles(path.join(js, 'lang'))) loaded.add(f);
  for (const f of loaded) assert.ok(fs.existsSync(f), 'index.html loads a missing file ' + f);
  const reached = new Set();
  const todo = [path.join(js, 'main.js')];
  while (todo.length) {
    const f = todo.pop();
    if (reached.has(f)) continue;
    assert.ok(fs.existsSync(f), 'a module imports a missing file ' + f);
    reached.add(f);
    todo.push(...importsOf(f), ...laterImportsOf(f));
  }
  for (const f of scriptFiles(js)) {
    assert.ok(loaded.has(f) || reached.has(f), path.relative(web, f) + ' is not part of the page');
    assert.ok(!(loaded.has(f) && reached.has(f) && !f.endsWith('main.js')), path.relative(web, f) + ' loads twice');
  }
});

test('the modules link and define the hooks the host calls', async (t) => {
  // A copy marked as ES modules, so that any node version reads them as such.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quox-page-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.cpSync(js, dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), '{"type": "module"}\n');
  const saved = { window: global.window, document: global.document };
  t.after(() => Object.assign(global, saved));
  global.window = {
    QuoxUnitList: require(path.join(js, 'unit_list.js')),
    QuoxLogLines: require(path.join(js, 'log_lines.js')),
    QuoxI18n: require(path.join(js, 'i18n.js'))
  };
  // Still loading: the page starts on DOMContentLoaded, which never comes here.
  let started = 0;
  global.document = { readyState: 'loading', addEventListener: (type) => { if (type === 'DOMContentLoaded') started++; } };
  await import(pathToFileURL(path.join(dir, 'main.js')).href);
  assert.equal(started, 1, 'main.js starts the page once the document is in');
  for (const hook of ['startApp', 'scanDevices', 'onLogMessage', 'onRestartComplete', 'onOtaProgress', 'onFleetProgress']) {
    assert.equal(typeof global.window[hook], 'function', hook);
  }
});

test('the page names every module it imports for early fetching, and nothing else', () => {
  const reached = new Set();
  const todo = importsOf(path.join(js, 'main.js'));
  while (todo.length) {
    const f = todo.pop();
    if (reached.has(f)) continue;
    reached.add(f);
    todo.push(...importsOf(f));
  }
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="(js\/[^"]+)">/g)].map((m) => path.join(web, m[1]));
  assert.deepEqual([...preloaded].sort(), [...reached].sort());
});

test('no module imports one that imports it back, at once or on first use', () => {
  // Depth-first over every module; a module met again while still on the path closes a circle.
  const onPath = [];
  const done = new Set();
  function visit(f) {
    const at = onPath.indexOf(f);
    assert.equal(at, -1, 'import circle: ' + onPath.slice(Math.max(at, 0)).concat(f).map((x) => path.relative(js, x)).join(' -> '));
    if (done.has(f)) return;
    onPath.push(f);
    for (const g of [...importsOf(f), ...laterImportsOf(f)]) visit(g);
    onPath.pop();
    done.add(f);
  }
  for (const f of scriptFiles(js)) visit(f);
});
