// Drives headless Chromium over its debugging protocol with Node's own
// WebSocket (node --experimental-websocket driver.mjs ...), no packages.
// Arguments: page.html, door port, certificate SHA-256 (hex), control frame
// (hex), time limit in ms, and optionally a datagram count time in ms (0: no
// datagram step; "close": ping until the host ends the session).
// Prints the page's window.result (JSON) on stdout; exit 0 when the page
// finished, 2 on a time-out. BRINDLET_GO_FILE: see below.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const [page, port, hash, frame, limitMs, countMs] = process.argv.slice(2);
const deadline = Date.now() + Number(limitMs);
const html = fs.readFileSync(page);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const server = http.createServer((req, res) => {
  res.writeHead(200, {'content-type': 'text/html'});
  res.end(html);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const httpPort = server.address().port;

// The browser and every process it starts run in a process group of their
// own, with their temporary and runtime files (a sound server's client's
// among them) inside the profile, so that nothing of them outlives the run.
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlet-chromium-'));
const scratch = path.join(profile, 'tmp');
fs.mkdirSync(scratch, {mode: 0o700});
const chrome = spawn('chromium', ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--no-default-browser-check', '--disable-dev-shm-usage', `--user-data-dir=${profile}`,
  '--remote-debugging-port=0', 'about:blank'],
  {stdio: ['ignore', 'ignore', 'pipe'], detached: true, env: {...process.env, TMPDIR: scratch, XDG_RUNTIME_DIR: scratch}});
let chromeLog = '';
chrome.stderr.on('data', (d) => { chromeLog += d; });
const chromeGone = new Promise((resolve) => chrome.on('exit', resolve));
// The profile goes once the whole group has gone (at most 5 s): a process
// still writing to it would leave part of it behind.
const finish = async (code, text) => {
  try { process.kill(-chrome.pid, 'SIGKILL'); } catch {}
  await Promise.race([chromeGone, sleep(5000)]);
  for (let i = 0; i < 100; i++) {
    try { process.kill(-chrome.pid, 0); } catch { break; }
    await sleep(50);
  }
  server.close();
  try { fs.rmSync(profile, {recursive: true, force: true}); } catch {}
  process.stdout.write(text + '\n');
  if (code !== 0) process.stderr.write(chromeLog.slice(-4000));
  process.exit(code);
};
process.on('SIGTERM', () => finish(3, '{"error":"terminated"}'));

let devtools = null;
while (Date.now() < deadline && devtools === null) {
  try { devtools = fs.readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0]; } catch {}
  if (devtools === null) await sleep(100);
}
if (devtools === null) await finish(2, '{"error":"chromium gave no debugging port"}');

let target = null;
while (Date.now() < deadline && target === null) {
  try {
    const list = await (await fetch(`http://127.0.0.1:${devtools}/json/list`)).json();
    target = list.find((t) => t.type === 'page') ?? null;
  } catch {}
  if (target === null) await sleep(100);
}
if (target === null) await finish(2, '{"error":"no page target"}');

const ws = new WebSocket(target.webSocketDebuggerUrl);
await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
let nextId = 1;
const pending = new Map();
ws.onmessage = (m) => {
  const msg = JSON.parse(m.data);
  if (msg.id && pending.has(msg.id)) { pending.get(msg.id)(msg); pending.delete(msg.id); }
};
const call = (method, params = {}) => new Promise((resolve) => {
  const id = nextId++;
  pending.set(id, resolve);
  ws.send(JSON.stringify({id, method, params}));
});

// With BRINDLET_GO_FILE set, the browser waits, started and idle, until that
// file exists (it writes <file>.ready first): a test can then load the machine
// (a flood) for the join alone, not for the browser's start.
const go = process.env.BRINDLET_GO_FILE;
if (go) {
  fs.writeFileSync(`${go}.ready`, '');
  while (Date.now() < deadline && !fs.existsSync(go)) await sleep(50);
  if (!fs.existsSync(go)) await finish(2, '{"error":"never told to go on"}');
}

let url = `http://localhost:${httpPort}/?port=${port}&hash=${hash}&frame=${frame}`;
if (countMs === '0') url += '&datagram=0';
else if (countMs === 'close') url += '&datagram=close';
else if (countMs) url += `&count=${countMs}`;
await call('Page.navigate', {url});
while (Date.now() < deadline) {
  const r = await call('Runtime.evaluate', {expression: 'window.result', returnByValue: true});
  const value = r.result && r.result.result ? r.result.result.value : null;
  if (typeof value === 'string') await finish(0, value);
  await sleep(200);
}
await finish(2, '{"error":"the page did not finish in time"}');
