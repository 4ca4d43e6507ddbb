// Drives headless Chromium over its debugging protocol with Node's own
// WebSocket (node --experimental-websocket driver.mjs <plan.json>), no packages.
//
// The plan: {"page": path of the page, "port": WebTransport door port,
// "hash": the door certificate's SHA-256 (hex), "hellos": one Hello frame (hex)
// per page, "limit_ms": time limit, "origin": where the page comes from, by
// default https://brindlet-ui.localhost, the shell's web views' origin}. Every
// page is opened in a browser context of its own, at <origin>/watch.html. The
// browser never reaches the network for it: the driver answers the page's
// request itself through request interception.
//
// Prints JSON lines {"page": i, "report": {...}} on stdout: whenever a page's
// report changed, at most once a second per page while only its counts change.
// Exits 0 once every page has ended, 2 on a time-out, 3 when terminated.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const deadline = Date.now() + Number(plan.limit_ms);
const html = fs.readFileSync(plan.page).toString('base64');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const origin = plan.origin ?? 'https://brindlet-ui.localhost';

// The browser and every process it starts run in a process group of their
// own, with their temporary and runtime files (a sound server's client's
// among them) inside the profile, so that nothing of them outlives the run.
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlet-chromium-'));
const scratch = path.join(profile, 'tmp');
fs.mkdirSync(scratch, {mode: 0o700});
const chrome = spawn('chromium', ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--no-default-browser-check', '--disable-dev-shm-usage', '--disable-background-timer-throttling',
  '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows', `--user-data-dir=${profile}`,
  '--remote-debugging-port=0', 'about:blank'],
  {stdio: ['ignore', 'ignore', 'pipe'], detached: true, env: {...process.env, TMPDIR: scratch, XDG_RUNTIME_DIR: scratch}});
let chromeLog = '';
chrome.stderr.on('data', (d) => { chromeLog = (chromeLog + d).slice(-8000); });
const chromeGone = new Promise((resolve) => chrome.on('exit', resolve));
// The profile goes once the whole group has gone (at most 5 s): a process
// still writing to it would leave part of it behind.
const finish = async (code, note) => {
  if (note) process.stdout.write(JSON.stringify({note}) + '\n');
  if (code !== 0) process.stderr.write(chromeLog);
  try { process.kill(-chrome.pid, 'SIGKILL'); } catch {}
  await Promise.race([chromeGone, sleep(5000)]);
  for (let i = 0; i < 100; i++) {
    try { process.kill(-chrome.pid, 0); } catch { break; }
    await sleep(50);
  }
  try { fs.rmSync(profile, {recursive: true, force: true}); } catch {}
  process.exit(code);
};
process.on('SIGTERM', () => finish(3, 'terminated'));

// The browser's own endpoint: the second line of DevToolsActivePort.
let endpoint = null;
while (Date.now() < deadline && endpoint === null) {
  try {
    const [port, where] = fs.readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n');
    if (port && where) endpoint = `ws://127.0.0.1:${port}${where}`;
  } catch {}
  if (endpoint === null) await sleep(100);
}
if (endpoint === null) await finish(2, 'chromium gave no debugging port');

const ws = new WebSocket(endpoint);
await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
let nextId = 1;
const pending = new Map();
// A call answers with the browser's reply, or with {error} when none came in
// time (a page busy loading must not hold up the others).
const call = (method, params = {}, sessionId = undefined, waitMs = 30000) => new Promise((resolve) => {
  const id = nextId++;
  const timer = setTimeout(() => {
    pending.delete(id);
    resolve({error: {message: `${method}: no answer in ${waitMs} ms`}});
  }, waitMs);
  pending.set(id, (msg) => { clearTimeout(timer); resolve(msg); });
  ws.send(JSON.stringify({id, method, params, sessionId}));
});
ws.onmessage = (m) => {
  const msg = JSON.parse(m.data);
  if (msg.id && pending.has(msg.id)) {
    pending.get(msg.id)(msg);
    pending.delete(msg.id);
  } else if (msg.method === 'Fetch.requestPaused') {
    // The page itself; anything else the page asks of its origin (an icon) is not there.
    const {requestId, request} = msg.params;
    const isPage = new URL(request.url).pathname === '/watch.html';
    call('Fetch.fulfillRequest', isPage
      ? {requestId, responseCode: 200, body: html,
         responseHeaders: [{name: 'content-type', value: 'text/html; charset=utf-8'}]}
      : {requestId, responseCode: 404, body: ''}, msg.sessionId);
  }
};

// The pages are opened side by side: each in a browser context of its own.
const openPage = async (hello) => {
  const context = await call('Target.createBrowserContext', {disposeOnDetach: true});
  const browserContextId = context.result.browserContextId;
  // The page's origin is a web origin and the door is on this computer: the
  // browser lets it connect once the person allowed access to this device's
  // apps, which the driver grants as that person would.
  const granted = await call('Browser.grantPermissions', {permissions: ['loopbackNetwork'], origin, browserContextId});
  if (granted.error) await finish(2, `loopback access not granted: ${JSON.stringify(granted.error)}`);
  const target = await call('Target.createTarget', {url: 'about:blank', browserContextId});
  const attached = await call('Target.attachToTarget', {targetId: target.result.targetId, flatten: true});
  const session = attached.result.sessionId;
  await call('Fetch.enable', {patterns: [{urlPattern: `${origin}/*`, requestStage: 'Request'}]}, session);
  const query = new URLSearchParams({port: String(plan.port), hash: plan.hash, hello});
  const nav = await call('Page.navigate', {url: `${origin}/watch.html?${query}`}, session);
  if (nav.error || nav.result.errorText) await finish(2, `navigation failed: ${JSON.stringify(nav.error ?? nav.result)}`);
  return session;
};
const sessions = await Promise.all(plan.hellos.map(openPage));

const last = sessions.map(() => ({shape: '', at: 0}));
while (Date.now() < deadline) {
  let ended = 0;
  const answers = await Promise.all(sessions.map((session) =>
    call('Runtime.evaluate', {expression: 'window.report', returnByValue: true}, session, 2000)));
  for (let i = 0; i < sessions.length; i++) {
    const r = answers[i];
    const value = r.result && r.result.result ? r.result.result.value : null;
    if (typeof value !== 'string') continue;
    const report = JSON.parse(value);
    if (report.phase === 'ended' || report.error) ended += 1;
    // What is not a count decides whether the change is news.
    const shape = JSON.stringify({...report, datagrams: null, frames: null, probes: null, clock_replies: null});
    const now = Date.now();
    if (shape !== last[i].shape || now - last[i].at >= 1000) {
      process.stdout.write(JSON.stringify({page: i, report}) + '\n');
      last[i] = {shape, at: now};
    }
  }
  if (ended === sessions.length) await finish(0);
  await sleep(200);
}
await finish(2, 'the pages did not end in time');
