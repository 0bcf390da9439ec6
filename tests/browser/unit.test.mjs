// Pure logic of the admin panel (texts, error texts, durations, the state line) and the
// consistency of its dictionaries, run without a browser: i18n.js and app.js are loaded into a
// bare vm context, where app.js does not start the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import vm from 'node:vm';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ui = (name) => readFileSync(path.join(root, 'src/web/ui', name), 'utf8');

// A fresh context per test, so a test may change the dictionaries of its own copy.
function panel(lang = 'en') {
  const ctx = vm.createContext({});
  vm.runInContext(ui('i18n.js'), ctx, { filename: 'i18n.js' });
  vm.runInContext(ui('app.js'), ctx, { filename: 'app.js' });
  const run = (code) => vm.runInContext(code, ctx);
  run(`useLanguage(${JSON.stringify(lang)})`);
  return { ctx, run, I18N: run('I18N') };
}

const placeholders = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

test('text lookup falls back to English, then to the key, and fills placeholders', () => {
  const { ctx, run, I18N } = panel('ru');
  assert.equal(ctx.t('rules.add'), I18N.ru['rules.add']);
  assert.notEqual(I18N.ru['rules.add'], I18N.en['rules.add']);
  delete I18N.ru['rules.add'];
  assert.equal(ctx.t('rules.add'), I18N.en['rules.add']);
  assert.equal(ctx.t('no.such_key'), 'no.such_key');
  assert.equal(ctx.t('toString'), 'toString', 'inherited members are not texts');

  run('useLanguage("de")');
  assert.equal(run('state.lang'), 'en', 'a language without a dictionary falls back to English');
  assert.equal(ctx.t('state.restarts', { value: 3 }), 'restarts: 3');
  assert.equal(ctx.t('dur.hm', { h: 1, m: 2 }), '1 h 2 min');
  // Every occurrence is replaced, values are inserted literally and never re-expanded.
  assert.equal(ctx.fill('{a}-{a}-{b}', { a: '$&', b: '{a}' }), '$&-$&-{a}');
  assert.equal(ctx.fill('{a} {unknown}', { a: 0 }), '0 {unknown}');
});

test('error text: translated code with or without {detail}, else the server message', () => {
  const cases = [
    // [lang, error, expected]
    ['en', { code: 'auth.password_weak', detail: '8' }, 'The password must be at least 8 characters long'],
    ['ru', { code: 'auth.password_weak', detail: '8' }, 'Пароль должен содержать не менее 8 символов'],
    ['en', { code: 'auth.password_weak' }, 'The password must be at least  characters long'],
    ['en', { code: 'rule.source_scheme', detail: 'http://cam/1', message: 'source must be…' },
      'The camera address must be an rtsp:// or rtsps:// URL: http://cam/1'],
    ['en', { code: 'rule.not_found', detail: '', message: 'rule not found' }, 'The rule no longer exists. Reload the page'],
    ['en', { code: 'stream.stalled', detail: 'no progress for 15 s', message: 'ffmpeg stopped making progress' },
      'The relay stalled (no progress for 15 s) and restarts by itself. If this repeats, check the ingest server and the network'],
    ['en', { code: 'area.unknown_code', message: 'from the server' }, 'from the server'],
    ['en', { code: 'area.unknown_code' }, 'area.unknown_code'],
    ['en', { code: 'constructor', message: 'from the server' }, 'from the server'],
    ['en', { message: 'HTTP 502' }, 'HTTP 502'],
    ['en', {}, 'error'],
  ];
  for (const [lang, err, want] of cases) {
    const { ctx } = panel(lang);
    assert.equal(ctx.errorText(err), want, `${lang} ${JSON.stringify(err)}`);
  }
  // A code missing from Russian is shown with the English text.
  const { ctx, I18N } = panel('ru');
  delete I18N.ru['stream.exited'];
  assert.equal(ctx.errorText({ code: 'stream.exited', detail: 'exit 1' }), 'ffmpeg stopped with an error: exit 1');
});

test('uptime in hours and minutes, minutes and seconds, or seconds', () => {
  const now = Date.parse('2026-12-15T12:00:00Z');
  const ago = (s) => new Date(now - s * 1000).toISOString();
  const en = panel('en').ctx;
  const ru = panel('ru').ctx;
  const cases = [
    [ago(3725), '1 h 2 min', '1 ч 2 мин'],
    [ago(125), '2 min 5 s', '2 мин 5 с'],
    [ago(42), '42 s', '42 с'],
    [ago(-30), '0 s', '0 с'], // a clock ahead of the browser never gives a negative time
    ['2026-12-15T12:59:59.987654321+01:00', '0 s', '0 с'], // nine fractional digits and an offset
    ['2026-12-15T11:59:17.5+00:00', '42 s', '42 с'],
    ['', '', ''],
    ['0001-01-01T00:00:00Z', '', ''], // the zero time means "not on air"
    [undefined, '', ''],
    ['not a time', '', ''],
  ];
  for (const [since, wantEn, wantRu] of cases) {
    assert.equal(en.uptime(since, now), wantEn, String(since));
    assert.equal(ru.uptime(since, now), wantRu, String(since));
  }
});

test('state line of a rule', () => {
  const now = Date.parse('2026-12-15T12:00:00Z');
  const started = new Date(now - 3725 * 1000).toISOString();
  const { ctx } = panel('en');
  const cases = [
    [{ state: 'running', video: 'h264', bitrate: '  512.3kbits/s', started_at: started, restarts: 3 },
      'H.265 → H.264, bitrate 512.3kbits/s, on air 1 h 2 min \u00b7 restarts: 3'],
    [{ state: 'running', video: 'copy', started_at: started, restarts: 0 }, 'on air 1 h 2 min'],
    // a running rule ignores an old error; an error rule shows it translated
    [{ state: 'running', video: 'copy', bitrate: '90kbits/s', started_at: started, last_error: 'x' },
      'bitrate 90kbits/s, on air 1 h 2 min'],
    [{ state: 'error', restarts: 2, last_error: 'ffmpeg stopped with an error: exit 1, boom',
      last_error_code: 'stream.exited', last_error_detail: 'exit 1, boom' },
    'ffmpeg stopped with an error: exit 1, boom \u00b7 restarts: 2'],
    [{ state: 'error', restarts: 1, last_error: 'open /x: permission denied' },
      'open /x: permission denied \u00b7 restarts: 1'],
    [{ state: 'stopped', started_at: '0001-01-01T00:00:00Z', restarts: 0 }, ''],
    [{ state: 'starting', restarts: 4 }, 'restarts: 4'],
    [{ state: 'running', video: 'copy', audio: 'silent', started_at: started },
      'silent audio, on air 1 h 2 min'],
    // the slate goes beside the camera's error, with its own bitrate
    [{ state: 'error', slate: true, bitrate: '30.1kbits/s', restarts: 1, last_error: 'x',
      last_error_code: 'stream.source_ended' },
    'Slate on air, bitrate 30.1kbits/s \u00b7 ' + ctx.errorText({ code: 'stream.source_ended', message: 'x' }) +
      ' \u00b7 restarts: 1'],
    [{ state: 'starting', slate: true, restarts: 2 }, 'Slate on air \u00b7 restarts: 2'],
  ];
  for (const [status, want] of cases) assert.equal(ctx.stateNote(status, now), want, JSON.stringify(status));
  const ru = panel('ru').ctx;
  assert.equal(ru.stateNote({ state: 'error', slate: true, restarts: 0 }, now), 'В эфире заставка');
  assert.equal(ru.stateNote({ state: 'running', audio: 'silent' }, now), 'тихая звуковая дорожка');
});

test('history chart: slate time is its own run', () => {
  const { ctx } = panel('en');
  const data = {
    points: [['running', 1, 1, 1], ['error', 1, 2, 1], ['error', 1, 1, 1], ['error', null, null, null], null],
    slate: [1, 2, 4, 9, 'x'],
  };
  const points = ctx.slatePoints(data);
  assert.deepEqual(JSON.parse(JSON.stringify(points)),
    [['running', 1, 1, 1], ['slate', 1, 2, 1], ['slate', 1, 1, 1], ['error', null, null, null], null]);
  assert.equal(data.points[1][0], 'error', 'the answer itself is left as it came');
  const g = ctx.chartGeometry(points, 10);
  assert.deepEqual(JSON.parse(JSON.stringify(g.off)), [[1, 2, 'slate'], [3, 1, 'error']]);
  assert.deepEqual(JSON.parse(JSON.stringify(ctx.slatePoints({ points: [null] }))), [null]);
});

test('history chart: runs not on air, step paths of the band and the mean, the peak', () => {
  const { ctx } = panel('en');
  const points = [
    null,
    ['stopped', null, null, null],
    ['running', 100, 300, 200],
    ['running', 200, 200, 200],
    ['error', null, null, null],
    ['error', null, null, null],
    ['running', 50, 50, 50],
    ['starting', 40, 60, 50],
  ];
  const g = ctx.chartGeometry(points, 10);
  assert.equal(g.width, 8);
  assert.equal(g.peak, 300);
  // Consecutive points of one state make one run; null (nothing known) is not shaded.
  assert.deepEqual(JSON.parse(JSON.stringify(g.off)), [[1, 1, 'stopped'], [4, 2, 'error'], [7, 1, 'starting']]);
  // y = 9 - value / peak * 8: 300 -> 1, 200 -> 3.67, 100 -> 6.33, 60 -> 7.4, 50 -> 7.67, 40 -> 7.93; a
  // starting point that had blocks still has a rate.
  assert.equal(g.line, 'M2 3.67H3V3.67H4M6 7.67H7V7.67H8');
  assert.equal(g.band, 'M2 1H3V3.67H4V3.67H3V6.33H2ZM6 7.67H7V7.4H8V7.93H7V7.67H6Z');

  const empty = ctx.chartGeometry([null, null, ['stopped', null, null, null]], 24);
  assert.deepEqual([empty.width, empty.line, empty.band, empty.peak], [3, '', '', 0]);
  assert.equal(ctx.chartGeometry(undefined, 24).width, 0);
  assert.equal(ctx.chartGeometry([['running', '1', 2, 3]], 24).line, '', 'a rate that is not a number is none');
});

test('history timeline: times and state changes with errors in the user\'s language', () => {
  const now = new Date(2026, 0, 2, 12, 0, 0).getTime();
  const en = panel('en').ctx;
  assert.equal(en.clockText(new Date(2026, 0, 2, 3, 4, 5).getTime(), now), '03:04:05');
  assert.equal(en.clockText(new Date(2026, 0, 1, 23, 59, 58).getTime(), now), '2026-01-01 23:59:58');
  assert.equal(en.clockText(NaN, now), '');

  const failed = { at: '2026-01-02T03:04:05Z', from: 'running', to: 'error', code: 'stream.exited', detail: 'exit 1, boom' };
  assert.deepEqual({ ...en.eventText(failed) },
    { change: 'On air \u2192 Error', error: 'ffmpeg stopped with an error: exit 1, boom' });
  assert.deepEqual({ ...panel('ru').ctx.eventText(failed) },
    { change: 'В эфире \u2192 Ошибка', error: 'ffmpeg завершился с ошибкой: exit 1, boom' });
  assert.deepEqual({ ...en.eventText({ from: 'stopped', to: 'starting' }) }, { change: 'Stopped \u2192 Starting…', error: '' });
  assert.equal(en.eventText({ from: 'starting', to: 'error', code: 'area.unknown', detail: 'raw text' }).error, 'raw text');
});

test('a reply outside 2xx becomes an error with the server fields', () => {
  const { ctx } = panel('en');
  const e = ctx.replyError(400, { error: 'password is too short', code: 'auth.password_weak', detail: '8' });
  assert.deepEqual([e.message, e.code, e.detail, e.status], ['password is too short', 'auth.password_weak', '8', 400]);
  const bare = ctx.replyError(502, null);
  assert.deepEqual([bare.message, bare.code, bare.detail, bare.status], ['HTTP 502', '', '', 502]);
  assert.equal(ctx.errorText(bare), 'HTTP 502');
});

test('both dictionaries hold the same keys in the same order with the same placeholders', () => {
  const { I18N } = panel();
  assert.deepEqual(Object.keys(I18N).sort(), ['en', 'ru']);
  const en = Object.keys(I18N.en);
  assert.equal(en.length, 129);
  assert.deepEqual(Object.keys(I18N.ru), en);
  for (const key of en) {
    for (const lang of ['en', 'ru']) {
      assert.equal(typeof I18N[lang][key], 'string', `${lang} ${key}`);
      assert.ok(I18N[lang][key].trim().length > 0, `${lang} ${key} is empty`);
    }
    assert.deepEqual(placeholders(I18N.ru[key]), placeholders(I18N.en[key]), `placeholders of ${key}`);
  }
  const quoted = {
    'loading': 'Loading…',
    'app.unreachable': 'Cannot reach the agent: {detail}',
    'setup.mismatch': 'Passwords do not match',
    'nav.settings': 'Access',
    'state.running': 'On air',
    'state.starting': 'Starting…',
    'state.error': 'Error',
    'state.stopped': 'Stopped',
    'state.waiting': 'Waiting for a viewer',
    'state.bitrate': 'bitrate {value}',
    'state.uptime': 'on air {value}',
    'state.restarts': 'restarts: {value}',
    'state.transcoding': 'H.265 → H.264',
    'dur.hm': '{h} h {m} min',
    'dur.ms': '{m} min {s} s',
    'dur.s': '{s} s',
    'action.stop': 'Pause',
    'action.deleteAsk': 'Delete?',
    'auth.password_weak': 'The password must be at least {detail} characters long',
    'settings.restartNote':
      'The language applies immediately; the address and port take effect after the service restarts.',
    'log.empty': 'The log is empty.',
  };
  for (const [key, text] of Object.entries(quoted)) assert.equal(I18N.en[key], text, key);
});

test('every error code of the catalogue has a text', () => {
  const { I18N } = panel();
  const sources = ['faults.hpp', 'faults.cpp'].map((f) => readFileSync(path.join(root, 'src/faults', f), 'utf8'));
  const codes = new Set();
  for (const src of sources) {
    for (const m of src.matchAll(/"((?:auth|rule|web|config|request|stream|demand)\.[a-z_]+)"/g)) codes.add(m[1]);
  }
  assert.ok(codes.size >= 30, `only ${codes.size} codes found in the catalogue sources`);
  for (const code of codes) assert.ok(Object.hasOwn(I18N.en, code) && Object.hasOwn(I18N.ru, code), code);
});

test('every key the page and the script use has a text', () => {
  const { I18N, run } = panel();
  const html = ui('index.html');
  const js = ui('app.js');
  const used = new Set();
  for (const m of html.matchAll(/data-i18n(?:-ph)?="([^"]+)"/g)) used.add(m[1]);
  for (const m of js.matchAll(/\bt\('([^']+)'[,)]/g)) used.add(m[1]);
  for (const m of js.matchAll(/(?:iconButton|textButton)\([^,]*?'([a-z]+\.[A-Za-z]+)'/g)) used.add(m[1]);
  for (const m of js.matchAll(/'(rule\.(?:new|edit))'/g)) used.add(m[1]);
  for (const s of run('STATES')) used.add('state.' + s);
  assert.ok(used.size > 60, `only ${used.size} keys found`);
  for (const key of used) assert.ok(Object.hasOwn(I18N.en, key), key);
  // Nothing server-sent is written as markup.
  assert.doesNotMatch(js, /innerHTML|outerHTML|insertAdjacentHTML|document\.write/);
});
