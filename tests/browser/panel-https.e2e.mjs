// The admin panel over HTTPS in Debian's chromium against the built agent.
//
//   node panel-https.e2e.mjs <path of tarvix> [artifacts directory]
//
// The agent makes its own certificate at the first start; the browser's test profile trusts
// exactly that certificate's key (--ignore-certificate-errors-spki-list), so any other
// certificate problem still fails the page. An old http:// bookmark must land on the https panel,
// the session cookie must be Secure, and the Access dialog must show the fingerprint the
// certificate file has and switch HTTPS off for the next start.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const binary = process.argv[2] || process.env.TARVIX_BINARY;
const artifacts = path.resolve(process.env.ARTIFACTS_DIR || process.argv[3] || 'artifacts');
if (!binary) throw new Error('usage: node panel-https.e2e.mjs <path of tarvix> [artifacts directory]');

const PASSWORD = 'correct-horse';
let tmp;
let config;
let agent;
let agentExit;
let port;
let cert;
let browser;
let page;
const agentLog = [];
const pageErrors = [];
const refusedReply = /^Failed to load resource: the server responded with a status of [45]\d\d/;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port: p } = srv.address();
      srv.close(() => resolve(p));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvix-ui-https-'));
  port = await freePort();
  config = path.join(tmp, 'config.json');
  fs.writeFileSync(config, JSON.stringify({ web: { bind: '127.0.0.1', port, tls: { mode: 'self-signed' } } }));
  agent = spawn(binary, ['run', '-config', config], {
    env: { ...process.env, TARVIX_CONFIG: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  agentExit = new Promise((resolve) => agent.on('exit', (code, signal) => resolve({ code, signal })));
  for (const s of [agent.stdout, agent.stderr]) s.on('data', (d) => agentLog.push(d.toString()));
  await eventually(() => assert.match(agentLog.join(''), /admin panel is available at https:\/\//), 20000, 100);

  cert = new crypto.X509Certificate(fs.readFileSync(path.join(tmp, 'tls-cert.pem')));
  const spki = crypto.createHash('sha256')
    .update(cert.publicKey.export({ type: 'spki', format: 'der' }))
    .digest('base64');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      `--ignore-certificate-errors-spki-list=${spki}`],
  });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !refusedReply.test(m.text())) pageErrors.push(m.text());
  });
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
  fs.writeFileSync(path.join(artifacts, 'panel-https-agent.log'), agentLog.join(''));
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('an old http bookmark lands on the https panel, and setup gives a Secure cookie', async () => {
  const res = await page.goto(`http://localhost:${port}/index.html?from=bookmark`);
  assert.equal(page.url(), `https://localhost:${port}/?from=bookmark`);
  assert.equal(res.status(), 200);
  await page.locator('#screen-setup').waitFor({ state: 'visible' });
  await page.fill('#setup-form input[name=password]', PASSWORD);
  await page.fill('#setup-form input[name=confirm]', PASSWORD);
  await page.click('#setup-form button[type=submit]');
  await page.locator('#screen-main').waitFor({ state: 'visible' });
  const cookies = await page.context().cookies(`https://localhost:${port}`);
  const session = cookies.find((c) => c.name === 'tarvix_session');
  assert.ok(session, 'the browser holds a session cookie');
  assert.equal(session.secure, true);
  assert.equal(session.httpOnly, true);
  // The same cookie is never sent back in the clear: a plain request gets only the redirect.
  const plain = await page.request.get(`http://localhost:${port}/api/rules`, { maxRedirects: 0 });
  assert.equal(plain.status(), 301);
  assert.equal(plain.headers().location, `https://localhost:${port}/api/rules`);
});

test('the Access dialog shows the fingerprint in use and turns HTTPS off for the next start', async () => {
  await page.click('#nav-settings');
  await page.locator('#settings-dialog').waitFor({ state: 'visible' });
  const f = page.locator('#settings-form');
  assert.equal(await f.locator('select[name=tls_mode]').inputValue(), 'self-signed');
  // "files" is for settings made by hand; it is not offered here.
  assert.equal(await f.locator('select[name=tls_mode] option[value=files]').isDisabled(), true);
  assert.equal(await page.locator('#settings-fingerprint-value').textContent(), cert.fingerprint256);
  assert.ok(await page.locator('#settings-fingerprint').isVisible());
  assert.match(await page.locator('#settings-form [data-i18n="settings.restartNote"]').textContent(),
    /encryption take effect after the service restarts/);
  await page.screenshot({ path: path.join(artifacts, 'panel-https-access.png') });

  await f.locator('select[name=tls_mode]').selectOption('off');
  await f.locator('button[type=submit]').click();
  await page.locator('#settings-dialog').waitFor({ state: 'hidden' });
  // Saved for the next start, without the HTTPS block; this one still speaks HTTPS.
  const saved = JSON.parse(fs.readFileSync(config, 'utf8'));
  assert.equal(saved.web.tls, undefined);
  await page.click('#nav-settings');
  await page.locator('#settings-dialog').waitFor({ state: 'visible' });
  assert.equal(await f.locator('select[name=tls_mode]').inputValue(), 'off');
  assert.equal(await page.locator('#settings-fingerprint-value').textContent(), cert.fingerprint256);
  await page.click('#settings-dialog button[data-close]');
});

test('the Russian Access dialog names HTTPS and the fingerprint', async () => {
  await page.click('#nav-settings');
  await page.locator('#settings-dialog').waitFor({ state: 'visible' });
  await page.selectOption('#settings-form select[name=lang]', 'ru');
  await page.click('#settings-form button[type=submit]');
  await page.locator('#settings-dialog').waitFor({ state: 'hidden' });
  await page.click('#nav-settings');
  await page.locator('#settings-dialog').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#settings-form [data-i18n="settings.tls"]').textContent(), 'Шифрование (HTTPS)');
  assert.match(await page.locator('#settings-fingerprint [data-i18n="settings.fingerprint"]').textContent(),
    /^Отпечаток SHA-256/);
  await page.screenshot({ path: path.join(artifacts, 'panel-https-access-ru.png') });
  await page.click('#settings-dialog button[data-close]');
});

test('no page error over HTTPS', () => {
  assert.deepEqual(pageErrors, []);
});
