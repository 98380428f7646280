// Shared pieces of the Chromium journeys: process runners, firmware image maker,
// page helpers and the journey registry. Journey files (run.js and journeys/*.js)
// register with journey(name, fn); run.js runs them in order.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

// ---- arguments and environment ---------------------------------------------------

function parseArgs(argv) {
  const out = { only: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error('missing value for ' + a);
      return argv[++i];
    };
    if (a === '--config') out.config = next();
    else if (a === '--sim') out.sim = next();
    else if (a === '--artifacts') out.artifacts = next();
    else if (a === '--only') out.only = next().split(',');
    else throw new Error('unknown argument ' + a);
  }
  for (const k of ['config', 'sim', 'artifacts']) {
    if (!out[k]) throw new Error('--' + k + ' is required');
  }
  return out;
}

const UNIT_A = '10.77.0.2';
const UNIT_B = '10.77.0.3';
const UNIT_SLOW = '10.77.0.4'; // the unit that is busy flashing when the user disconnects
const LANGUAGE = 'de';

function assert(cond, message) {
  if (!cond) throw new Error('assertion failed: ' + message);
}

// ---- processes -----------------------------------------------------------------------

const children = [];

/// Starts a program and resolves with the first stdout line that `ready` accepts.
function startProcess(name, file, args, env, ready, errLines) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let settled = false;
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      if (!settled && ready(line)) {
        settled = true;
        resolve({ child, line });
      }
    });
    const errLog = fs.createWriteStream(path.join(env.QUOX_E2E_ARTIFACTS, name + '.stderr.log'));
    child.stderr.pipe(errLog);
    if (errLines) readline.createInterface({ input: child.stderr }).on('line', (l) => errLines.push(l));
    child.on('exit', (code, signal) => {
      if (!settled) {
        settled = true;
        reject(new Error(name + ' exited before it was ready (' + (signal || code) + ')'));
      }
    });
    child.on('error', (e) => {
      if (!settled) {
        settled = true;
        reject(e);
      }
    });
  });
}

function stopChildren() {
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
  }
}

// ---- firmware image -----------------------------------------------------------------

function le32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n >>> 0);
  return b;
}

function crc32(buf) {
  let crc = 0xffffffff;
  for (const byte of buf) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function tag(id, body) {
  return Buffer.concat([le32(id), le32(body.length), body]);
}

/// A GBL image from the public tag layout: header, application tag (product id
/// "DIY", which every model accepts, and the given version), program data and an
/// end tag with the CRC-32 of what precedes it.
function makeGbl(programBytes, version) {
  const [maj, min, pat] = version.split('.').map(Number);
  const product = Buffer.alloc(16);
  product.write('DIY', 'ascii');
  const app = Buffer.concat([le32(0), le32((maj << 16) | (min << 8) | pat), le32(0), product]);
  const prog = Buffer.alloc(4 + programBytes);
  for (let i = 0; i < programBytes; i++) prog[4 + i] = (i * 31 + (i >> 8)) & 0xff;
  const body = Buffer.concat([
    tag(0x03a617eb, Buffer.concat([le32(0x03000000), le32(0)])),
    tag(0xf40a0af4, app),
    tag(0xfe0101fe, prog),
    le32(0xfc0404fc),
    le32(4),
  ]);
  return Buffer.concat([body, le32(crc32(body))]);
}

// ---- page helpers -----------------------------------------------------------------------

async function waitFor(page, fn, arg, timeout) {
  await page.waitForFunction(fn, arg, { timeout: timeout || 20000, polling: 100 });
}

async function text(page, selector) {
  return (await page.locator(selector).first().textContent()) || '';
}

/// Opens the page with the token and waits until its start hooks have run.
async function openPage(ctx, page) {
  const res = await page.goto(ctx.url);
  assert(res.status() === 200, 'page answered ' + res.status());
  await page.waitForSelector('#scan-status[data-state=done]', { timeout: 30000 });
}

async function confirmIfAsked(page) {
  const dialog = page.locator('#confirm-dialog[open]');
  try {
    await dialog.waitFor({ state: 'visible', timeout: 3000 });
  } catch (e) {
    return false;
  }
  await page.click('#confirm-ok');
  return true;
}

async function connectManually(page, host) {
  await page.click('#tab-units');
  await page.fill('#manual-host', host);
  await page.fill('#manual-port', '6601');
  await page.click('#manual-connect-btn');
  // "Connecting to <host>..." names the host too: wait until the attempt is over.
  await waitFor(page, (h) => document.body.dataset.connected === 'true' &&
      document.getElementById('conn-indicator').dataset.state !== 'busy' &&
      document.getElementById('manual-connect-btn').getAttribute('aria-busy') !== 'true' &&
      (document.getElementById('conn-text').textContent || '').indexOf(h) >= 0, host);
}

async function ensureConnected(page, host) {
  const connectedTo = await page.evaluate(() => document.body.dataset.connected === 'true' &&
      document.getElementById('conn-text').textContent);
  if (!connectedTo || connectedTo.indexOf(host) < 0) await connectManually(page, host);
}

async function hostCall(page, op, ...args) {
  return page.evaluate(([o, a]) => window.quox.call(o, ...a), [op, args]);
}

async function ddText(page, key) {
  return (await text(page, '#view-unit dd[data-key="' + key + '"]')).trim();
}

async function refreshUnit(page) {
  await page.click('#tab-unit');
  await page.click('#refresh-status-btn');
  await waitFor(page, () => document.getElementById('refresh-status-btn').getAttribute('aria-busy') !== 'true');
}

// ---- journeys ---------------------------------------------------------------------------

// ---- journey registry ------------------------------------------------------------

const journeys = [];
function journey(name, fn) {
  journeys.push({ name, fn });
}

module.exports = {
  parseArgs,
  UNIT_A,
  UNIT_B,
  UNIT_SLOW,
  LANGUAGE,
  assert,
  children,
  startProcess,
  stopChildren,
  le32,
  crc32,
  tag,
  makeGbl,
  waitFor,
  text,
  openPage,
  confirmIfAsked,
  connectManually,
  ensureConnected,
  hostCall,
  ddText,
  refreshUnit,
  journeys,
  journey,
};
