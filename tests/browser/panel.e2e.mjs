// The admin panel in Debian's chromium against the built agent.
//
//   node panel.e2e.mjs <path of tarvix> [artifacts directory]
//
// The agent runs on a free loopback port with a fresh settings file and a scripted fake
// ffmpeg/ffprobe pair: a source whose address contains "fail" makes ffmpeg exit 1 with a message,
// any other source streams progress blocks once a second until stopped. Screenshots of the main
// screen and of a rule's history (both languages, 1280 and 390 px wide) go to the artifacts
// directory. The whole run is watched for Content Security Policy violations; pages of other
// origins (another port of 127.0.0.1, and evil.example resolved to 127.0.0.1) try to drive the
// panel.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const binary = process.argv[2] || process.env.TARVIX_BINARY;
const artifacts = path.resolve(process.env.ARTIFACTS_DIR || process.argv[3] || 'artifacts');
if (!binary) throw new Error('usage: node panel.e2e.mjs <path of tarvix> [artifacts directory]');

const PASSWORD = 'correct-horse';
const FAKE_PROBE = `#!/bin/sh
# Fake ffprobe: H.265 for a source containing "hevc", else H.264.
case "$*" in
  *hevc*) codec=hevc ;;
  *) codec=h264 ;;
esac
# G.711 audio beside it for a source containing "g711".
audio=''
case "$*" in
  *g711*) audio=',{"codec_type":"audio","codec_name":"pcm_alaw"}' ;;
esac
echo '{"streams":[{"codec_type":"video","codec_name":"'$codec'","width":1920,"height":1080,"r_frame_rate":"25/1"}'"$audio"']}'
`;
const FAKE_FFMPEG = `#!/bin/sh
# Fake ffmpeg: fails for a source containing "fail", else reports progress once a second; a
# picture asked for is a test pattern made by the real ffmpeg.
src=""
prev=""
for a in "$@"; do
  [ "$prev" = "-i" ] && src="$a"
  prev="$a"
done
case "$src" in
  *fail*)
    echo "Connection refused by the camera" >&2
    exit 1
    ;;
esac
case "$*" in
  *image2pipe*)
    exec /usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x180:rate=1 \\
      -frames:v 1 -c:v mjpeg -f image2pipe pipe:1
    ;;
esac
trap 'echo "progress=end"; exit 255' TERM INT
parent=$PPID
n=0
while [ $n -lt 900 ] && kill -0 "$parent" 2>/dev/null; do
  n=$((n + 1))
  printf 'frame=%d\\nfps=15.00\\nbitrate= 512.3kbits/s\\ntotal_size=%d\\nout_time_us=%d000000\\nspeed=1.00x\\nprogress=continue\\n' $n $((n * 64000)) $n
  sleep 1 &
  wait $!
done
`;

let tmp;
let agent;
let agentExit;
let base;
let browser;
let page;
const agentLog = [];
// Console lines of the panel's page that report a Content Security Policy violation.
const cspReports = [];
const isCspReport = (text) => /Content Security Policy/i.test(text);
// Errors of the panel's page: thrown, or written to the console. The browser's own line for a
// reply outside 2xx (a refused password, a rejected rule) is not one; the panel shows those.
const pageErrors = [];
const refusedReply = /^Failed to load resource: the server responded with a status of [45]\d\d/;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Retries an assertion until it holds or the time is up; the last failure is reported.
async function eventually(check, timeoutMs = 10000, stepMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
    }
    await sleep(stepMs);
  }
}

async function apiCall(method, p, { cookie, body } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (cookie) headers.Cookie = cookie;
  const res = await fetch(base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, data: text ? JSON.parse(text) : null };
}

async function sessionCookie() {
  const cookies = await page.context().cookies(base);
  const c = cookies.find((x) => x.name === 'tarvix_session');
  assert.ok(c && c.value, 'the browser holds a session cookie');
  return `tarvix_session=${c.value}`;
}

async function rulesFromApi() {
  const { status, data } = await apiCall('GET', '/api/rules', { cookie: await sessionCookie() });
  assert.equal(status, 200);
  return data;
}

const row = (name) => page.locator('#rules-body tr', { has: page.locator('td.name', { hasText: name }) });
const text = (locator) => locator.textContent({ timeout: 2000 });

async function visibleScreen() {
  return page.evaluate(() =>
    ['loading', 'setup', 'login', 'main'].filter((s) => !document.getElementById('screen-' + s).hidden));
}

async function shot(name) {
  const file = path.join(artifacts, `panel-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-ui-'));
  const tools = path.join(tmp, 'tools');
  fs.mkdirSync(tools);
  fs.writeFileSync(path.join(tools, 'ffprobe'), FAKE_PROBE, { mode: 0o755 });
  fs.writeFileSync(path.join(tools, 'ffmpeg'), FAKE_FFMPEG, { mode: 0o755 });
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  const config = path.join(tmp, 'config.json');
  fs.writeFileSync(config, JSON.stringify({ version: 1, lang: 'en', web: { bind: '127.0.0.1', port }, rules: [] }));

  agent = spawn(binary, ['run', '-config', config], {
    env: { ...process.env, TARVIX_FFMPEG_DIR: tools, TARVIX_CONFIG: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  agentExit = new Promise((resolve) => agent.on('exit', (code, signal) => resolve({ code, signal })));
  for (const s of [agent.stdout, agent.stderr]) s.on('data', (d) => agentLog.push(d.toString()));

  await eventually(async () => {
    const { status } = await apiCall('GET', '/api/state');
    assert.equal(status, 200);
  }, 20000, 200);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      // A rebound DNS name: evil.example answers from the agent's address.
      '--host-resolver-rules=MAP evil.example 127.0.0.1'],
  });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('pageerror', (err) => {
    agentLog.push(`page error: ${err.message}\n`);
    pageErrors.push(err.message);
  });
  page.on('console', (m) => {
    if (isCspReport(m.text())) cspReports.push(m.text());
    else if (m.type() === 'error' && !refusedReply.test(m.text())) pageErrors.push(m.text());
  });
  await page.addInitScript(() => document.addEventListener('securitypolicyviolation', (e) =>
    console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI}`)));
});

// A failed step must not leave a modal dialog over the page for the next one.
afterEach(async () => {
  if (page) await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
});

after(async () => {
  if (browser) await browser.close();
  if (agent && agent.exitCode === null && agent.signalCode === null) {
    agent.kill('SIGTERM');
    const timer = setTimeout(() => agent.kill('SIGKILL'), 20000);
    const { code, signal } = await agentExit;
    clearTimeout(timer);
    agentLog.push(`agent exited: code ${code} signal ${signal}\n`);
  }
  fs.writeFileSync(path.join(artifacts, 'panel-agent.log'), agentLog.join(''));
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('fresh install: setup screen, mismatch sends nothing, seven characters are refused', async () => {
  const setups = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/setup')) setups.push(r);
  });
  const served = await page.goto(base + '/', { waitUntil: 'load' });
  assert.match(served.headers()['content-security-policy'], /^default-src 'self'; img-src 'self' data:; frame-ancestors 'none';/);
  await page.locator('#screen-setup').waitFor({ state: 'visible' });
  assert.deepEqual(await visibleScreen(), ['setup']);
  assert.equal(await page.title(), 'Tarvix');
  assert.equal(await page.locator('#setup-form input[name=username]').inputValue(), 'admin');

  await page.fill('#setup-form input[name=password]', 'abcdefgh1');
  await page.fill('#setup-form input[name=confirm]', 'abcdefgh2');
  await page.click('#setup-form button[type=submit]');
  await eventually(async () => assert.equal(await text(page.locator('#setup-error')), 'Passwords do not match'));
  await sleep(300);
  assert.equal(setups.length, 0, 'a mismatch sends no request');

  await page.fill('#setup-form input[name=password]', 'abcdefg');
  await page.fill('#setup-form input[name=confirm]', 'abcdefg');
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/setup'));
  await page.click('#setup-form button[type=submit]');
  assert.equal((await reply).status(), 400);
  await eventually(async () =>
    assert.equal(await text(page.locator('#setup-error')), 'The password must be at least 8 characters long'));
  assert.deepEqual(await visibleScreen(), ['setup']);
  await page.setViewportSize({ width: 390, height: 844 });
  await shot('setup-en-390');
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('setup leads to the empty main screen with the version label', async () => {
  await page.fill('#setup-form input[name=password]', PASSWORD);
  await page.fill('#setup-form input[name=confirm]', PASSWORD);
  await page.click('#setup-form button[type=submit]');
  await page.locator('#screen-main').waitFor({ state: 'visible' });
  await page.locator('#rules-empty').waitFor({ state: 'visible' });
  assert.equal(await text(page.locator('#rules-empty')), 'No rules yet. Add a camera to start relaying it.');
  assert.ok(await page.locator('#rules-table').isHidden());
  assert.equal(await page.locator('#setup-form input[name=password]').inputValue(), '', 'the form is cleared');
  const { data } = await apiCall('GET', '/api/state');
  assert.equal(data.needs_setup, false);
  assert.equal(await text(page.locator('#version')), data.version ? 'v' + data.version : '');
});

async function addRule(name, source, target, { transcode = false } = {}) {
  await page.click('#add-rule');
  await page.locator('#rule-dialog').waitFor({ state: 'visible' });
  assert.equal(await text(page.locator('#rule-title')), 'New rule');
  await page.fill('#rule-form input[name=name]', name);
  await page.fill('#rule-form input[name=source]', source);
  await page.fill('#rule-form input[name=target]', target);
  await page.setChecked('#rule-form input[name=transcode_hevc]', transcode);
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/rules') && r.method() === 'POST');
  await page.click('#rule-form button[type=submit]');
  const request = await sent;
  assert.equal(request.headers()['content-type'], 'application/json', 'the panel sends JSON as JSON');
  const body = request.postDataJSON();
  await page.locator('#rule-dialog').waitFor({ state: 'hidden' });
  return body;
}

test('a new rule goes on air with bitrate and uptime', async () => {
  const body = await addRule('Front door', 'rtsp://127.0.0.1:8554/cam-ok', 'rtmp://127.0.0.1:1935/live/key1');
  assert.deepEqual(Object.keys(body).sort(),
    ['audio', 'name', 'on_demand', 'silent_audio', 'slate', 'source', 'target', 'transcode_hevc', 'transport']);
  assert.equal(body.transport, 'tcp');
  assert.equal(body.audio, 'auto');
  assert.equal(body.silent_audio, false);
  assert.equal(body.slate, false);

  const r = row('Front door');
  await eventually(async () => {
    assert.equal(await text(r.locator('.state-label')), 'On air');
    assert.match(await text(r.locator('.state-note')), /^bitrate 512\.3kbits\/s, on air \d+ s$/);
  }, 15000);
  assert.equal(await text(r.locator('.route .src')), 'rtsp://127.0.0.1:8554/cam-ok');
  // The list shows the target with its key masked; the editor has it in full, hidden until asked.
  assert.equal(await text(r.locator('.route .dst')), '\u2192 rtmp://127.0.0.1:1935/live/\u2026');
  await r.locator('button[data-action=edit]').click();
  await page.locator('#rule-dialog').waitFor({ state: 'visible' });
  const target = page.locator('#rule-form input[name=target]');
  assert.equal(await target.inputValue(), 'rtmp://127.0.0.1:1935/live/key1');
  assert.equal(await target.getAttribute('type'), 'password');
  assert.equal(await text(page.locator('#target-show')), 'Show');
  await page.click('#target-show');
  assert.equal(await target.getAttribute('type'), 'text');
  assert.equal(await text(page.locator('#target-show')), 'Hide');
  await page.click('#rule-dialog [data-close]');
  await page.locator('#rule-dialog').waitFor({ state: 'hidden' });
  assert.equal(await r.locator('.dot').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(63, 185, 80)');
  assert.equal(await r.locator('button[data-action=pause]').getAttribute('title'), 'Pause');
  assert.equal((await rulesFromApi())[0].enabled, true, 'a new rule starts enabled');
});

// Serves one HTML page on a free port of 127.0.0.1: the same site as the panel, another origin.
async function servePage(html) {
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${srv.address().port}/`, close: () => new Promise((r) => srv.close(r)) };
}

test('a page on another port of 127.0.0.1 cannot post to the panel', async () => {
  const before = (await rulesFromApi()).length;
  const planted = { name: 'Planted', source: 'rtsp://127.0.0.1:1/x', target: 'rtmp://127.0.0.1:1/live/x' };
  // text/plain is what a form can send that still reads as JSON.
  const attacker = await servePage(`<!doctype html><form method="POST" action="${base}/api/rules" enctype="text/plain">
    <input name='${JSON.stringify(planted).slice(0, -1)},"x":"' value='"}'></form>
    <script>document.forms[0].submit()</script>`);
  // The admin's browser, signed in: its session cookie goes with every request to 127.0.0.1.
  const context = await browser.newContext();
  await context.addCookies(await page.context().cookies());
  const other = await context.newPage();
  try {
    const reply = other.waitForResponse((r) => r.url() === `${base}/api/rules`);
    await other.goto(attacker.url);
    const res = await reply;
    assert.match((await res.request().allHeaders()).cookie || '', /tarvix_session=/,
      'the form post carries the session');
    assert.equal(res.status(), 403);
    assert.deepEqual(await res.json(), { code: 'request.cross_origin', error: 'cross-origin requests are refused' });
  } finally {
    await context.close();
    await attacker.close();
  }
  assert.equal((await rulesFromApi()).length, before, 'nothing was planted');
});

test('a rebound DNS name gets neither the panel nor the API', async () => {
  const other = await browser.newPage();
  try {
    const evil = base.replace('127.0.0.1', 'evil.example');
    const res = await other.goto(evil + '/');
    assert.equal(res.status(), 403);
    assert.deepEqual(await res.json(), { code: 'request.bad_host', error: 'the panel answers only to its own address' });
    const api = await other.evaluate(async () => {
      const r = await fetch('/api/rules');
      return { status: r.status, text: await r.text() };
    });
    assert.equal(api.status, 403);
    assert.doesNotMatch(api.text, /rtsp:/);
  } finally {
    await other.close();
  }
});

test('a failing rule shows Error, its translated last error and the restarts; names are text', async () => {
  const name = 'Back yard <b>&amp;</b>';
  await addRule(name, 'rtsp://127.0.0.1:8554/fail', 'rtmp://127.0.0.1:1935/live/key2');
  const r = row('Back yard');
  await eventually(async () => {
    assert.equal(await text(r.locator('.state-label')), 'Error');
    const note = await text(r.locator('.state-note'));
    assert.match(note, /^ffmpeg stopped with an error: exit 1, .*Connection refused by the camera \u00b7 restarts: [1-9]\d*$/);
  }, 15000);
  assert.equal(await text(r.locator('td.name')), name);
  assert.equal(await page.locator('#rules-body b').count(), 0, 'server text is never markup');
  assert.equal(await r.locator('.state-note').evaluate((e) => getComputedStyle(e).color), 'rgb(248, 81, 73)');
  assert.equal(await r.locator('.dot').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(248, 81, 73)');
});

test('pause and play', async () => {
  const r = row('Front door');
  await r.locator('button[data-action=pause]').click();
  await eventually(async () => {
    assert.equal(await text(r.locator('.state-label')), 'Stopped');
    assert.equal(await r.locator('button[data-action=play]').getAttribute('title', { timeout: 500 }), 'Start');
  });
  assert.equal((await rulesFromApi())[0].enabled, false);
  await r.locator('button[data-action=play]').click();
  await eventually(async () => assert.equal(await text(r.locator('.state-label')), 'On air'), 15000);
  assert.equal((await rulesFromApi())[0].enabled, true);
});

test('editing a paused rule keeps it paused', async () => {
  let r = row('Front door');
  await r.locator('button[data-action=pause]').click();
  await r.locator('button[data-action=play]').waitFor();
  await r.locator('button[data-action=edit]').click();
  await page.locator('#rule-dialog').waitFor({ state: 'visible' });
  assert.equal(await text(page.locator('#rule-title')), 'Edit rule');
  assert.equal(await page.locator('#rule-form input[name=source]').inputValue(), 'rtsp://127.0.0.1:8554/cam-ok');
  assert.equal(await page.locator('#rule-form select[name=transport]').inputValue(), 'tcp');
  await page.fill('#rule-form input[name=name]', 'Front gate');
  await page.selectOption('#rule-form select[name=audio]', 'none');
  const sent = page.waitForRequest((q) => q.method() === 'PUT');
  await page.click('#rule-form button[type=submit]');
  const body = (await sent).postDataJSON();
  assert.ok(!('enabled' in body), 'the editor never sends "enabled"');
  await page.locator('#rule-dialog').waitFor({ state: 'hidden' });
  r = row('Front gate');
  await r.locator('button[data-action=play]').waitFor();
  const stored = (await rulesFromApi())[0];
  assert.deepEqual([stored.name, stored.audio, stored.enabled], ['Front gate', 'none', false]);
  await r.locator('button[data-action=play]').click();
  await eventually(async () => assert.equal(await text(r.locator('.state-label')), 'On air'), 15000);
});

test('an editor error stays in the editor', async () => {
  await page.click('#add-rule');
  await page.fill('#rule-form input[name=name]', 'Wrong');
  await page.fill('#rule-form input[name=source]', 'http://camera.local/stream');
  await page.fill('#rule-form input[name=target]', 'rtmp://127.0.0.1/live/x');
  await page.click('#rule-form button[type=submit]');
  await eventually(async () => assert.equal(await text(page.locator('#rule-error')),
    'The camera address must be an rtsp:// or rtsps:// URL: http://camera.local/stream'));
  await page.click('#rule-dialog button[data-close]');
  await page.locator('#rule-dialog').waitFor({ state: 'hidden' });
  assert.equal((await rulesFromApi()).length, 2);
});

test('the editor checks a camera and a target before saving, in plain words, in both languages', async () => {
  // An ingest that records every byte it is sent: a check must send none.
  const received = [];
  const ingest = net.createServer((sock) => sock.on('data', (d) => received.push(d)));
  await new Promise((resolve) => ingest.listen(0, '127.0.0.1', resolve));
  const target = `rtmp://127.0.0.1:${ingest.address().port}/live/check-key`;
  const before = (await rulesFromApi()).length;
  const expected = {
    en: ['H.264 1920×1080, 25 fps: passed through', 'audio G.711: converted to AAC', /^target reachable, \d+ ms$/],
    ru: ['H.264 1920×1080, 25 к/с: передаётся как есть', 'звук G.711: перекодируется в AAC', /^цель доступна, \d+ мс$/],
  };
  const lines = () => page.locator('#check-lines li').allTextContents();
  try {
    for (const lang of ['en', 'ru']) {
      if (lang === 'ru') await switchLanguage('ru');
      await page.click('#add-rule');
      await page.fill('#rule-form input[name=source]', 'rtsp://camera.local/g711');
      await page.fill('#rule-form input[name=target]', target);
      await page.click('#rule-check');
      await eventually(async () => assert.equal((await lines()).length, 3), 15000);
      const [video, audio, reach] = await lines();
      assert.equal(video, expected[lang][0]);
      assert.equal(audio, expected[lang][1]);
      assert.match(reach, expected[lang][2]);
      assert.equal(await page.locator('#check-lines li.check-bad').count(), 0);
      const picture = page.locator('#check-picture');
      await eventually(async () => assert.equal(await picture.evaluate((img) => img.naturalWidth), 320));
      await page.locator('#check-result').scrollIntoViewIfNeeded();
      assert.ok(await picture.isVisible());
      await shot(`check-${lang}-1280`);
      await page.setViewportSize({ width: 390, height: 844 });
      await page.locator('#check-result').scrollIntoViewIfNeeded();
      await shot(`check-${lang}-390`);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.click('#rule-dialog button[data-close]');
      await page.locator('#rule-dialog').waitFor({ state: 'hidden' });
    }
    await switchLanguage('en');

    // A camera the relay would refuse says so and what to do, and shows no stale picture.
    await page.click('#add-rule');
    await page.fill('#rule-form input[name=source]', 'rtsp://camera.local/hevc');
    await page.click('#rule-check');
    await eventually(async () => assert.equal((await lines()).length, 3), 15000);
    const refused = await lines();
    assert.equal(refused[0], 'H.265 1920×1080, 25 fps: not accepted');
    assert.match(refused[2], /^The camera sends H\.265, which RTMP does not accept/);
    assert.ok(await page.locator('#check-picture').isVisible(), 'a refused codec still shows its picture');
    // The editor opens again without the last check.
    await page.click('#rule-dialog button[data-close]');
    await page.click('#add-rule');
    assert.ok(await page.locator('#check-result').isHidden());
    await page.click('#rule-dialog button[data-close]');
    await page.locator('#rule-dialog').waitFor({ state: 'hidden' });
  } finally {
    await new Promise((resolve) => ingest.close(resolve));
  }
  assert.equal(Buffer.concat(received).length, 0, 'the check sent nothing to the ingest');
  assert.equal((await rulesFromApi()).length, before, 'a check saves nothing');
});

test('each row shows its camera picture, a placeholder when there is none, larger on click', async () => {
  // A paused rule's camera gives its picture too.
  const working = row('Front gate').locator('.row-picture');
  const failing = row('Back yard').locator('.row-picture');
  await eventually(async () => {
    assert.equal(await working.locator('img').evaluate((img) => img.naturalWidth), 320);
    assert.ok(!(await working.getAttribute('class')).includes('no-picture'));
  }, 20000, 250);
  await eventually(async () => assert.ok((await failing.getAttribute('class')).includes('no-picture')), 20000, 250);
  // The placeholder is the neutral box, not a broken image.
  assert.equal(await failing.locator('img').evaluate((img) => getComputedStyle(img).visibility), 'hidden');
  // The list's polls do not fetch the picture again within the minute.
  const asked = [];
  const onRequest = (r) => {
    if (r.url().includes('/snapshot')) asked.push(r.url());
  };
  page.on('request', onRequest);
  await sleep(4500);
  page.off('request', onRequest);
  assert.deepEqual(asked, []);
  const small = (await boxOf(working)).width;
  await working.click();
  assert.ok((await boxOf(working)).width > 2 * small, 'a click makes the picture larger');
  await shot('row-pictures-en-1280');
  await working.click();
  assert.equal((await boxOf(working)).width, small);
  // Straight from the API: a JPEG with its time, or a coded error.
  const cookie = await sessionCookie();
  const id = (await rulesFromApi()).find((r) => r.name === 'Front gate').id;
  const res = await fetch(`${base}/api/rules/${id}/snapshot`, { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'image/jpeg');
  assert.ok(res.headers.get('last-modified'));
  const bytes = Buffer.from(await res.arrayBuffer());
  assert.deepEqual([...bytes.subarray(0, 3)], [0xff, 0xd8, 0xff]);
  const missing = await apiCall('GET', '/api/rules/r-nothere/snapshot', { cookie });
  assert.equal(missing.status, 404);
  assert.equal(missing.data.code, 'rule.not_found');
  const broken = (await rulesFromApi()).find((r) => r.name.startsWith('Back yard')).id;
  const failed = await apiCall('GET', `/api/rules/${broken}/snapshot`, { cookie });
  assert.equal(failed.status, 502);
  assert.ok(failed.data.code, 'a coded error');
});

test('the log dialog', async () => {
  await row('Back yard').locator('button[data-action=log]').click();
  await page.locator('#log-dialog').waitFor({ state: 'visible' });
  assert.match(await text(page.locator('#log-text')), /^\d\d:\d\d:\d\d .*Connection refused by the camera/m);
  assert.ok(await page.locator('#log-empty').isHidden());
  await page.click('#log-dialog button[data-close]');
  await page.locator('#log-dialog').waitFor({ state: 'hidden' });

  // A rule that never ran has no log: created paused, behind the panel's back.
  const cookie = await sessionCookie();
  const made = await apiCall('POST', '/api/rules', {
    cookie, body: { name: 'Spare', source: 'rtsp://127.0.0.1:8554/spare', target: 'rtmp://127.0.0.1/live/spare', enabled: false },
  });
  assert.equal(made.status, 200);
  const spare = row('Spare');
  await spare.locator('button[data-action=play]').waitFor();
  assert.equal(await text(spare.locator('.state-label')), 'Stopped');
  await spare.locator('button[data-action=log]').click();
  await page.locator('#log-dialog').waitFor({ state: 'visible' });
  assert.equal(await text(page.locator('#log-empty')), 'The log is empty.');
  assert.ok(await page.locator('#log-text').isHidden());
  await page.click('#log-dialog button[data-close]');
  await page.locator('#log-dialog').waitFor({ state: 'hidden' });
  assert.equal((await apiCall('DELETE', `/api/rules/${made.data.id}`, { cookie })).status, 200);
  await eventually(async () => assert.equal(await spare.count(), 0));
});

test('each row shows its last hour as a sparkline, not on air shaded', async () => {
  const onAir = row('Front gate').locator('svg.spark');
  const failing = row('Back yard').locator('svg.spark');
  // The rows ask for their history when drawn and again every 10 s.
  await eventually(async () => {
    assert.match(await onAir.locator('path.chart-line').getAttribute('d', { timeout: 500 }), /^M[\d.]+ [\d.]+L/);
    assert.ok(await failing.locator('rect.chart-off.off-error').count() >= 1);
  }, 25000, 500);
  // The span grows with the time on air (a minute or two here), not the whole hour.
  const [, shown] = (await onAir.getAttribute('viewBox')).match(/^0 0 (\d+) 24$/);
  assert.ok(Number(shown) >= 1 && Number(shown) < 60, `points shown: ${shown}`);
  const span = Number(shown) < 6 ? `${Number(shown) * 10} s` : `${Math.round(Number(shown) / 6)} min`;
  assert.equal(await onAir.locator('title').textContent(),
    `Last ${span}: now 512 kbit/s, peak 512 kbit/s; shaded: not on air`);
  // Zero-based with headroom: a steady 512 kbit/s sits at two thirds of the height, not on top.
  const y = Number((await onAir.locator('path.chart-line').getAttribute('d')).match(/L[\d.]+ ([\d.]+)/)[1]);
  assert.ok(Math.abs(y - (23 - (2 / 3) * 20.5)) < 0.3, `the mean at y ${y}`);
  assert.equal(await failing.locator('path.chart-line').count(), 0, 'a relay that never went on air has no line');
  const box = await onAir.boundingBox();
  assert.ok(box.width > 100 && box.height === 24, JSON.stringify(box));
  // Drawn through the DOM: every element of the chart is SVG, none carries a style attribute.
  assert.equal(await onAir.evaluate((svg) => [...svg.querySelectorAll('*')].filter((e) =>
    e.namespaceURI !== 'http://www.w3.org/2000/svg' || e.hasAttribute('style')).length), 0);
});

test('the history view: chart for 1 h, 6 h or 24 h and the timeline with translated errors', async () => {
  await row('Back yard').locator('button[data-action=log]').click();
  await page.locator('#log-dialog').waitFor({ state: 'visible' });
  assert.equal(await text(page.locator('#log-title')), 'ffmpeg log');
  const asked = page.waitForResponse((r) => /\/history\?window=1h$/.test(r.url()));
  await page.click('#view-history');
  assert.equal((await asked).status(), 200);
  assert.ok(await page.locator('#log-view').isHidden());
  assert.equal(await text(page.locator('#log-title')), 'Relay history');
  await eventually(async () => assert.ok(await page.locator('#history-chart rect.chart-off.off-error').count() >= 1));
  assert.equal(await text(page.locator('#history-peak')), 'No bitrate in this period');
  // Failures are marked on the time axis, each titled with its time and change.
  assert.ok(await page.locator('#history-chart path.chart-event.ev-error').count() >= 1);
  assert.match(await page.locator('#history-chart path.chart-event.ev-error title').first().textContent(),
    /^\d\d:\d\d:\d\d Starting\u2026 \u2192 Error: ffmpeg stopped with an error: exit 1, /);
  // Newest first: the failures, each with its error in English. The rule keeps retrying, so the
  // newest change of all may be its next start; the newest failure is the one to read.
  const first = page.locator('#history-events li', { has: page.locator('.event-error') }).first();
  assert.equal(await text(first.locator('.event-change')), 'Starting\u2026 \u2192 Error');
  assert.match(await text(first.locator('.event-error')),
    /^ffmpeg stopped with an error: exit 1, .*Connection refused by the camera$/);
  assert.equal(await first.locator('.event-error').evaluate((e) => getComputedStyle(e).color), 'rgb(248, 81, 73)');
  const oldest = page.locator('#history-events li').last();
  assert.equal(await text(oldest.locator('.event-change')), 'Stopped \u2192 Starting\u2026');
  assert.equal(await oldest.locator('.event-error').count(), 0);

  await page.setViewportSize({ width: 390, height: 844 });
  await shot('history-en-390');
  await page.setViewportSize({ width: 1280, height: 800 });
  await shot('history-en-1280');

  // Time ticks at round times of the browser's clock: every 4 h, every hour, every 10 min.
  for (const [w, step, minutes] of [['24h', 240, 240], ['6h', 60, 60], ['1h', 10, 10]]) {
    const reply = page.waitForResponse((r) => r.url().endsWith('/history?window=' + w));
    await page.click(`#history-windows button[data-window="${w}"]`);
    const data = await (await reply).json();
    assert.equal(data.step, step);
    assert.equal(await page.getAttribute(`#history-windows button[data-window="${w}"]`, 'aria-pressed'), 'true');
    const chart = page.locator(`#history-chart svg.chart[data-window="${w}"]`);
    await chart.waitFor();
    const times = (await chart.locator('text.chart-label').allTextContents()).filter((l) => /^\d\d:\d\d$/.test(l));
    assert.ok(times.length >= 3 && times.length <= 7, times.join(' '));
    for (const l of times) {
      const [h, m] = l.split(':').map(Number);
      assert.equal((h * 60 + m) % minutes, 0, `${w}: ${l}`);
    }
    // No rate yet: the rate axis still starts at zero, in kbit/s.
    assert.deepEqual((await chart.locator('text.chart-label').allTextContents()).slice(-3),
      ['0', '50 kbit/s', '100 kbit/s']);
  }
  await page.click('#view-log');
  assert.ok(await page.locator('#log-text').isVisible());
  assert.equal(await text(page.locator('#log-title')), 'ffmpeg log');
  await page.click('#log-dialog button[data-close]');
  await page.locator('#log-dialog').waitFor({ state: 'hidden' });
});

// A history as the agent serves it, ending now: `point(i)` gives each of the 360 points and
// `events` the state changes as [point index, from, to, code, detail].
function historyFixture(window, point, events = []) {
  const step = { '1h': 10, '6h': 60, '24h': 240 }[window];
  const first = (Math.floor(Date.now() / 1000 / step) - 359) * step;
  const at = (i) => new Date((first + i * step + step / 2) * 1000).toISOString();
  return {
    window,
    step,
    start: new Date(first * 1000).toISOString(),
    points: Array.from({ length: 360 }, (_, i) => point(i)),
    events: events.map(([i, from, to, code, detail]) => ({ at: at(i), from, to, ...(code ? { code, detail } : {}) })),
  };
}

const HISTORIES = {
  // On air for the last 45 minutes at a steady 153 kbit/s; the agent started then.
  steady: historyFixture('1h', (i) => (i < 90 ? null : ['running', 150, 156, 153]),
    [[90, 'stopped', 'starting'], [90, 'starting', 'running']]),
  // 2.4 Mbit/s, five minutes failing with retries, then back on air.
  back: historyFixture('1h', (i) => {
    if (i >= 200 && i < 230) return [i % 6 === 5 ? 'starting' : 'error', null, null, null];
    return ['running', 2300 + (i % 7) * 20, 2500 - (i % 5) * 10, 2400 + ((i * 37) % 60) - 30];
  }, [[200, 'running', 'error', 'stream.exited', 'exit 1, Connection refused by the camera'],
    [206, 'error', 'starting'], [207, 'starting', 'error', 'stream.exited', 'exit 1, Connection refused by the camera'],
    [229, 'error', 'starting'], [230, 'starting', 'running']]),
  // Six hours: the agent down for half an hour (nothing known), the relay paused for half an
  // hour, and a few minutes on air without progress blocks.
  gaps: historyFixture('6h', (i) => {
    if (i < 60 || (i >= 120 && i < 175)) return null;
    if (i >= 250 && i < 280) return ['stopped', null, null, null];
    if (i >= 320 && i < 326) return ['running', null, null, null];
    const wave = Math.round(120 * Math.sin(i / 9));
    return ['running', 700 + wave, 900 + wave, 800 + wave];
  }, [[60, 'stopped', 'running'], [175, 'stopped', 'running'], [250, 'running', 'stopped'], [280, 'stopped', 'running']]),
  // Just added: nothing known but the last few seconds, starting.
  empty: historyFixture('1h', (i) => (i < 359 ? null : ['starting', null, null, null]), [[359, 'stopped', 'starting']]),
};

// Where an element of the chart is; the chart is redrawn every 10 s, so a lookup can meet the
// one just replaced.
async function boxOf(locator) {
  return eventually(async () => {
    const box = await locator.boundingBox({ timeout: 1000 });
    assert.ok(box, 'the element is laid out');
    return box;
  });
}

// WCAG's contrast ratio of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+/g).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('history charts read at a glance: steady, failed and back, 6 h with gaps, empty; both languages', async () => {
  const { id } = (await rulesFromApi()).find((r) => r.name === 'Front gate');
  let served = HISTORIES.steady;
  const mine = (url) => url.pathname === `/api/rules/${id}/history`;
  const serve = (route) => route.fulfill({
    status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(served),
  });
  await page.route(mine, serve);
  const chart = page.locator('#history-chart svg.chart');
  const labels = async () => chart.locator('text.chart-label').allTextContents();
  const words = {
    en: { unit: 'kbit/s', mbit: 'Mbit/s', mean: 'mean', first: 'first point in 10 s', noData: 'no data', error: 'Error' },
    ru: { unit: 'кбит/с', mbit: 'Мбит/с', mean: 'среднее', first: 'первая точка через 10 с', noData: 'нет данных', error: 'Ошибка' },
  };
  try {
    for (const lang of ['en', 'ru']) {
      const w = words[lang];
      if (lang === 'ru') await switchLanguage('ru');
      for (const [name, data] of Object.entries(HISTORIES)) {
        served = data;
        await page.setViewportSize({ width: 1280, height: 800 });
        await row('Front gate').locator('button[data-action=log]').click();
        await page.locator('#log-dialog').waitFor({ state: 'visible' });
        await page.click('#view-history');
        await page.click(`#history-windows button[data-window="${data.window}"]`);
        if (name === 'empty') {
          await eventually(async () => assert.equal(await text(page.locator('#history-chart .chart-empty')), w.first));
          assert.ok(await page.locator('#history-legend').isHidden());
          assert.equal(await text(page.locator('#history-peak')), '');
          if (lang === 'en') {
            // The row of a relay on air with no point yet says so in words too.
            await eventually(async () => assert.equal(
              await text(row('Front gate').locator('.spark.spark-empty')), w.first), 25000, 500);
          }
        } else {
          await page.locator(`#history-chart svg.chart[data-window="${data.window}"]`).waitFor();
          const all = await labels();
          if (name === 'steady') assert.deepEqual(all.slice(-3), ['0', `100 ${w.unit}`, `200 ${w.unit}`]);
          if (name === 'back') {
            assert.deepEqual(all.slice(-4), ['0', `1 ${w.mbit}`, `2 ${w.mbit}`, `3 ${w.mbit}`]);
            // Failing, with a grey sliver for each retry's start.
            assert.equal(await chart.locator('rect.chart-off.off-error').count(), 6);
            assert.equal(await chart.locator('rect.chart-off.off-starting').count(), 5);
            assert.equal(await chart.locator('path.chart-event.ev-error').count(), 2);
            assert.equal((await chart.locator('path.chart-line').getAttribute('d')).match(/M/g).length, 2);
          }
          if (name === 'gaps') {
            const half = lang === 'ru' ? '0,5' : '0.5';
            const oneAndHalf = lang === 'ru' ? '1,5' : '1.5';
            assert.deepEqual(all.slice(-4), ['0', `${half} ${w.mbit}`, `1 ${w.mbit}`, `${oneAndHalf} ${w.mbit}`]);
            // The times nothing is known of say so where there is room.
            assert.deepEqual(await chart.locator('text.chart-note').allTextContents(), [w.noData, w.noData]);
            assert.equal(await chart.locator('rect.chart-off.off-stopped').count(), 1);
            assert.equal((await chart.locator('path.chart-line').getAttribute('d')).match(/M/g).length, 4);
          }
          // Axis labels stand out from the chart's background at least as WCAG AA asks.
          // (Looked up inside the page: the chart is redrawn every 10 s, so a handle may go stale.)
          const [fg, bg] = await page.evaluate(() => {
            const svg = document.querySelector('#history-chart svg.chart');
            return [getComputedStyle(svg.querySelector('text.chart-label')).fill, getComputedStyle(svg).backgroundColor];
          });
          assert.ok(contrast(fg, bg) >= 4.5, `${fg} on ${bg}: ${contrast(fg, bg).toFixed(2)}`);
          // Pointing at the chart reads out the point under the pointer.
          const box = await boxOf(chart);
          await page.mouse.move(box.x + box.width * 0.8, box.y + box.height / 2);
          await page.locator('#history-chart g.chart-tip[visibility=visible]').waitFor();
          const tip = await chart.locator('.chart-tip-text tspan').allTextContents();
          assert.match(tip[0], /^\d\d:\d\d(:\d\d)?$/);
          if (name === 'steady') assert.deepEqual(tip.slice(1), [`${w.mean} 153 ${w.unit}`, lang === 'en'
            ? 'min 150 kbit/s · max 156 kbit/s' : 'мин 150 кбит/с · макс 156 кбит/с']);
        }
        await shot(`chart-${name}-${lang}-1280`);
        await page.setViewportSize({ width: 390, height: 844 });
        if (name !== 'empty') {
          // Drawn again for the narrow dialog; a tap shows the read-out there too.
          await eventually(async () => assert.ok(Number(await chart.getAttribute('width')) < 380));
          const box = await boxOf(chart);
          await page.mouse.click(box.x + box.width * 0.3, box.y + box.height / 2);
          await page.locator('#history-chart g.chart-tip[visibility=visible]').waitFor();
          if (name === 'back') {
            const failed = await boxOf(chart.locator('rect.chart-off.off-error').nth(1));
            await page.mouse.click(failed.x + failed.width / 2, box.y + box.height / 2);
            await eventually(async () => assert.match((await chart.locator('.chart-tip-text tspan').allTextContents())[0],
              new RegExp(` \u00b7 ${w.error}$`)));
          }
        }
        await shot(`chart-${name}-${lang}-390`);
        await page.click('#log-dialog button[data-close]');
        await page.locator('#log-dialog').waitFor({ state: 'hidden' });
      }
    }
  } finally {
    // Whatever failed, the next tests find the page as they expect it: English, wide, served
    // by the agent.
    await page.unroute(mine, serve);
    await page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
    await page.setViewportSize({ width: 1280, height: 800 });
    await switchLanguage('en');
  }
  // The row's sparkline is the agent's own again, in English.
  await eventually(async () => assert.match(await row('Front gate').locator('svg.spark title').textContent(),
    /^Last \d+ (s|min): now 512 kbit\/s/), 25000, 500);
});

test('delete takes two presses, and "No" survives the polls', async () => {
  let polls = 0;
  const count = (res) => {
    if (res.url().endsWith('/api/rules') && res.request().method() === 'GET') polls++;
  };
  page.on('response', count);
  const r = row('Back yard');
  await r.locator('button[data-action=delete]').click();
  await r.locator('.confirm').waitFor();
  assert.equal(await text(r.locator('.confirm .ask')), 'Delete?');
  await sleep(4500);
  assert.ok(polls >= 2, `the table was polled (${polls} replies)`);
  assert.equal(await r.locator('.confirm').count(), 1, 'the confirmation survives redraws');
  await r.getByRole('button', { name: 'No' }).click();
  await r.locator('button[data-action=delete]').waitFor();
  await sleep(2500);
  assert.equal((await rulesFromApi()).length, 2, '"No" deletes nothing');
  assert.equal(await r.locator('.confirm').count(), 0);

  await r.locator('button[data-action=delete]').click();
  await r.getByRole('button', { name: 'Yes' }).click();
  await eventually(async () => assert.equal(await row('Back yard').count(), 0));
  page.off('response', count);
  const left = await rulesFromApi();
  assert.deepEqual(left.map((x) => x.name), ['Front gate']);
});

async function switchLanguage(lang) {
  await page.click('#nav-settings');
  await page.locator('#settings-dialog').waitFor({ state: 'visible' });
  await page.selectOption('#settings-form select[name=lang]', lang);
  await page.click('#settings-form button[type=submit]');
  await page.locator('#settings-dialog').waitFor({ state: 'hidden' });
}

test('screenshots of the main screen in English', async () => {
  // An H.265 camera re-encoded to H.264, with a long name and long addresses for the layout.
  await addRule('Parking lot, north entrance, camera above the barrier',
    'rtsp://admin@127.0.0.1:554/Streaming/Channels/101/hevc', 'rtmps://ingest.example.com:443/live/abcdef-0123456789',
    { transcode: true });
  await eventually(async () => {
    assert.equal(await text(row('Parking').locator('.state-label')), 'On air');
    assert.match(await text(row('Parking').locator('.state-note')), /^H\.265 → H\.264, bitrate 512\.3kbits\/s, on air \d+ s$/);
  }, 15000);
  // A failing rule for the error look.
  await addRule('Garage', 'rtsp://127.0.0.1:8554/fail-garage', 'rtmp://127.0.0.1:1935/live/key3');
  await eventually(async () => assert.equal(await text(row('Garage').locator('.state-label')), 'Error'), 15000);
  // The new rows' sparklines have something to show before the pictures are taken.
  await eventually(async () => {
    assert.equal(await row('Parking').locator('svg.spark path.chart-line').count(), 1);
    assert.ok(await row('Garage').locator('svg.spark rect.chart-off').count() >= 1);
  }, 25000, 500);
  await shot('main-en-1280');
  await page.setViewportSize({ width: 390, height: 844 });
  await shot('main-en-390');
  await page.click('#add-rule');
  await shot('editor-en-390');
  await page.click('#rule-dialog button[data-close]');
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('the Access page makes a token, shows it once with a copy button, and revokes it', async () => {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await page.click('#nav-settings');
  await page.locator('#settings-dialog').waitFor({ state: 'visible' });
  await page.locator('#tokens-empty').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#token-new').isVisible(), false);

  // A blank name is refused by the agent, in words.
  await page.fill('#token-form input[name=name]', '   ');
  await page.click('#token-form button[type=submit]');
  await eventually(async () => assert.equal(await text(page.locator('#tokens-error')), 'Enter a name for the token'));

  await page.fill('#token-form input[name=name]', 'prometheus');
  await page.selectOption('#token-form select[name=scope]', 'read');
  const made = page.waitForResponse((r) => r.url().endsWith('/api/tokens') && r.request().method() === 'POST');
  await page.click('#token-form button[type=submit]');
  const reply = await (await made).json();
  await page.locator('#token-new').waitFor({ state: 'visible' });
  const shown = await page.locator('#token-value').inputValue();
  assert.match(shown, /^tvx_[0-9a-f]{32}$/);
  assert.equal(shown, reply.token);
  assert.equal(await text(page.locator('#tokens-error')), '');
  await page.click('#token-copy');
  await eventually(async () => assert.equal(await text(page.locator('#token-copied')), 'Copied'));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown);

  // Listed with its name and scope, never used; the token itself is not in the list.
  const r = page.locator('#tokens-body tr', { hasText: 'prometheus' });
  await eventually(async () => assert.equal(await text(r.locator('.token-scope')), 'Read'));
  assert.equal(await text(r.locator('.token-used')), 'never');
  assert.ok(!(await text(page.locator('#tokens-table'))).includes(shown.slice(4)));
  await shot('access-en-1280');

  // A script uses it; the dialog opened again no longer holds the token and lists the use.
  assert.equal((await fetch(base + '/api/rules', { headers: { Authorization: 'Bearer ' + shown } })).status, 200);
  await page.click('#settings-form button[data-close]');
  await page.locator('#settings-dialog').waitFor({ state: 'hidden' });
  await page.click('#nav-settings');
  await page.locator('#settings-dialog').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#token-new').isVisible(), false);
  assert.equal(await page.locator('#token-value').inputValue(), '');
  await eventually(async () => assert.notEqual(await text(r.locator('.token-used')), 'never'));

  // Revoking takes two presses; the next request with the token is refused.
  await r.getByRole('button', { name: 'Revoke' }).click();
  await r.getByRole('button', { name: 'Yes' }).click();
  await eventually(async () => assert.equal(await r.count(), 0));
  await page.locator('#tokens-empty').waitFor({ state: 'visible' });
  assert.equal((await fetch(base + '/api/rules', { headers: { Authorization: 'Bearer ' + shown } })).status, 401);
  const { data } = await apiCall('GET', '/api/tokens', { cookie: await sessionCookie() });
  assert.deepEqual(data, []);
  await page.click('#settings-form button[data-close]');
  await page.locator('#settings-dialog').waitFor({ state: 'hidden' });
});

test('switching to Russian changes every text at once', async () => {
  await page.click('#nav-settings');
  await page.locator('#settings-dialog').waitFor({ state: 'visible' });
  const f = page.locator('#settings-form');
  assert.equal(await f.locator('select[name=lang]').inputValue(), 'en');
  assert.equal(await f.locator('select[name=bind]').inputValue(), '127.0.0.1');
  assert.equal(await f.locator('input[name=port]').inputValue(), new URL(base).port);
  await f.locator('select[name=lang]').selectOption('ru');
  await f.locator('button[type=submit]').click();
  await page.locator('#settings-dialog').waitFor({ state: 'hidden' });
  const mismatches = await page.evaluate(() => {
    const bad = [];
    for (const e of document.querySelectorAll('[data-i18n]')) {
      if (e.textContent !== I18N.ru[e.dataset.i18n]) bad.push(e.dataset.i18n);
    }
    for (const e of document.querySelectorAll('[data-i18n-ph]')) {
      if (e.placeholder !== I18N.ru[e.dataset.i18nPh]) bad.push(e.dataset.i18nPh);
    }
    return bad;
  });
  assert.deepEqual(mismatches, []);
  assert.equal(await page.getAttribute('html', 'lang'), 'ru');
  assert.equal(await text(row('Front gate').locator('.state-label')), 'В эфире');
  assert.equal(await row('Front gate').locator('button[data-action=pause]').getAttribute('title'), 'Приостановить');
  await eventually(async () => assert.match(await text(row('Garage').locator('.state-note')),
    /^ffmpeg завершился с ошибкой: exit 1, .* · перезапусков: \d+$/));
  const { data } = await apiCall('GET', '/api/settings', { cookie: await sessionCookie() });
  assert.equal(data.lang, 'ru');

  await shot('main-ru-1280');
  await page.setViewportSize({ width: 390, height: 844 });
  await shot('main-ru-390');
  await page.setViewportSize({ width: 1280, height: 800 });

  // The history view in Russian: the timeline's errors in Russian too.
  await row('Garage').locator('button[data-action=log]').click();
  await page.locator('#log-dialog').waitFor({ state: 'visible' });
  assert.equal(await text(page.locator('#view-history')), 'История');
  await page.click('#view-history');
  await eventually(async () => assert.match(await text(page.locator('#history-events li .event-error').first()),
    /^ffmpeg завершился с ошибкой: exit 1, /));
  const failure = page.locator('#history-events li', { has: page.locator('.event-error') }).first();
  assert.equal(await text(failure.locator('.event-change')), 'Запуск\u2026 \u2192 Ошибка');
  assert.equal(await text(page.locator('#log-title')), 'История трансляции');
  await shot('history-ru-1280');
  await page.setViewportSize({ width: 390, height: 844 });
  await shot('history-ru-390');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.click('#log-dialog button[data-close]');
  await switchLanguage('en');
  assert.equal(await text(page.locator('h1')), 'Relay rules');
});

test('a session ended by another client sends the page to the login screen within 2 s', async () => {
  await page.locator('#screen-main').waitFor({ state: 'visible' });
  const cookie = await sessionCookie();
  const { status } = await apiCall('POST', '/api/logout', { cookie });
  assert.equal(status, 200);
  // The next poll, at most 2 s away, meets the ended session; a little slack for a busy machine.
  await page.locator('#screen-login').waitFor({ state: 'visible', timeout: 3000 });
  assert.deepEqual(await visibleScreen(), ['login']);
  await shot('login-en-1280');

  await page.fill('#login-form input[name=password]', 'not-the-password');
  await page.click('#login-form button[type=submit]');
  await eventually(async () => assert.equal(await text(page.locator('#login-error')), 'Wrong password'));
  await page.fill('#login-form input[name=password]', PASSWORD);
  await page.click('#login-form button[type=submit]');
  await page.locator('#screen-main').waitFor({ state: 'visible' });
  await row('Front gate').waitFor();
});

test('password change: mismatch is caught, a wrong current password is refused', async () => {
  await page.click('#nav-password');
  await page.locator('#password-dialog').waitFor({ state: 'visible' });
  await page.fill('#password-form input[name=old_password]', PASSWORD);
  await page.fill('#password-form input[name=new_password]', 'new-password-1');
  await page.fill('#password-form input[name=confirm]', 'new-password-2');
  await page.click('#password-form button[type=submit]');
  await eventually(async () => assert.equal(await text(page.locator('#password-error')), 'Passwords do not match'));
  await page.fill('#password-form input[name=old_password]', 'wrong-password');
  await page.fill('#password-form input[name=confirm]', 'new-password-1');
  await page.click('#password-form button[type=submit]');
  await eventually(async () => assert.equal(await text(page.locator('#password-error')), 'Wrong password'));
  await page.click('#password-dialog button[data-close]');
  await page.locator('#password-dialog').waitFor({ state: 'hidden' });
});

test('sign-out leads to the login screen', async () => {
  await page.click('#nav-logout');
  await page.locator('#screen-login').waitFor({ state: 'visible' });
  const { data } = await apiCall('GET', '/api/state', { cookie: await sessionCookie().catch(() => '') });
  assert.equal(data.authenticated, false);
});

test('an unreachable agent leaves the loading screen with the failure', async () => {
  const other = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await other.route('**/api/**', (route) => route.abort('connectionrefused'));
    await other.goto(base + '/', { waitUntil: 'load' });
    const line = other.locator('#loading-error');
    await line.waitFor({ state: 'visible' });
    assert.match(await line.textContent(), /^Cannot reach the agent: \S/);
    assert.ok(await other.locator('#loading-text').isHidden());
    assert.ok(await other.locator('#screen-setup').isHidden());
  } finally {
    await other.close();
  }
});

test('the panel runs no inline code and cannot be framed', async () => {
  const other = await browser.newPage();
  const reports = [];
  other.on('console', (m) => reports.push(m.text()));
  try {
    await other.goto(base + '/', { waitUntil: 'load' });
    // The policy is enforced: injected inline code does not run, and the refusal is reported
    // the way the panel's own page would report one.
    await other.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.injected = true';
      document.head.appendChild(s);
    });
    assert.equal(await other.evaluate(() => window.injected), undefined);
    await eventually(async () => assert.ok(reports.some(isCspReport), reports.join('\n')));

    reports.length = 0;
    await other.setContent(`<iframe src="${base}/"></iframe>`);
    await eventually(async () =>
      assert.ok(reports.some((r) => /frame-ancestors|X-Frame-Options/.test(r)), reports.join('\n')));
  } finally {
    await other.close();
  }
});

test('no Content Security Policy violation and no page error in the whole run of the panel', () => {
  assert.deepEqual(cspReports, []);
  assert.deepEqual(pageErrors, []);
});
