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
  const g = ctx.chartGeometry(points, { left: 0, top: 0, width: 5, height: 10 }, 100);
  assert.deepEqual(JSON.parse(JSON.stringify(g.off)), [[1, 2, 'slate'], [3, 1, 'error']]);
  assert.deepEqual(JSON.parse(JSON.stringify(ctx.slatePoints({ points: [null] }))), [null]);
});

test('rate axis: from zero in two or three round steps with headroom, one unit, both languages', () => {
  const en = panel('en');
  const ru = panel('ru');
  const cases = [
    // [what, peak, top, ticks, English labels, Russian labels]
    ['0–153 kbit/s', 153, 200, [0, 100, 200], ['0', '100 kbit/s', '200 kbit/s'], ['0', '100 кбит/с', '200 кбит/с']],
    ['0–8 Mbit/s', 8000, 10000, [0, 5000, 10000], ['0', '5 Mbit/s', '10 Mbit/s'], ['0', '5 Мбит/с', '10 Мбит/с']],
    ['fractions of a Mbit/s', 1200, 1500, [0, 500, 1000, 1500],
      ['0', '0.5 Mbit/s', '1 Mbit/s', '1.5 Mbit/s'], ['0', '0,5 Мбит/с', '1 Мбит/с', '1,5 Мбит/с']],
    ['a round peak is not the top', 200, 300, [0, 100, 200, 300], ['0', '100 kbit/s', '200 kbit/s', '300 kbit/s'], null],
    ['ffmpeg\'s 512.3', 512.3, 600, [0, 200, 400, 600], null, null],
    ['1 kbit/s', 1, 2, [0, 1, 2], ['0', '1 kbit/s', '2 kbit/s'], null],
    ['below 1 kbit/s', 0.4, 2, [0, 1, 2], null, null],
    ['all zero', 0, 100, [0, 50, 100], ['0', '50 kbit/s', '100 kbit/s'], ['0', '50 кбит/с', '100 кбит/с']],
    ['not a number', NaN, 100, [0, 50, 100], null, null],
  ];
  for (const [what, peak, top, ticks, enLabels, ruLabels] of cases) {
    const axis = en.ctx.rateAxis(peak);
    assert.equal(axis.top, top, what);
    assert.deepEqual([...axis.ticks], ticks, what);
    if (enLabels) assert.deepEqual([...en.ctx.axisLabels(axis.ticks)], enLabels, what);
    if (ruLabels) assert.deepEqual([...ru.ctx.axisLabels(axis.ticks)], ruLabels, what);
  }
  // The peak of a history: a single point, only zeros, nothing rated.
  const peakOf = (points) => en.ctx.peakOf(points);
  assert.equal(en.ctx.rateAxis(peakOf([['running', 500, 520, 510]])).top, 600, 'a single point');
  assert.equal(peakOf([['running', 0, 0, 0], ['running', 0, 0, 0]]), 0, 'all zero');
  assert.equal(peakOf([null, ['error', null, null, null]]), 0, 'nothing rated');
  assert.equal(peakOf([['running', 100, 300, 200], null, ['running', 50, 90, 60]]), 300, 'the highest max');

  // Over any peak: the steps are 1, 2, 2.5 or 5 times a power of ten, two or three of them, the
  // peak at least a tenth below the top and above four tenths of it.
  for (let peak = 1; peak < 5e6; peak *= 1.037) {
    const { top, ticks } = en.ctx.rateAxis(peak);
    const step = ticks[1];
    const mantissa = step / 10 ** Math.floor(Math.log10(step) + 1e-9);
    assert.ok([1, 2, 2.5, 5].some((m) => Math.abs(m - mantissa) < 1e-9), `${peak}: step ${step}`);
    assert.ok(ticks.length === 3 || ticks.length === 4, `${peak}: ${ticks}`);
    assert.ok(ticks.every((v, i) => Math.abs(v - i * step) < 1e-9) && ticks.at(-1) === top, `${peak}: ${ticks}`);
    assert.ok(peak * 1.1 <= top + 1e-9 && peak / top > 0.4, `${peak}: top ${top}`);
  }
});

test('rates for reading: whole kbit/s, then Mbit/s to three digits, in the user\'s language', () => {
  const en = panel('en').ctx;
  const ru = panel('ru').ctx;
  const cases = [
    [0, '0 kbit/s', '0 кбит/с'],
    [512.3, '512 kbit/s', '512 кбит/с'],
    [999, '999 kbit/s', '999 кбит/с'],
    [1000, '1 Mbit/s', '1 Мбит/с'],
    [8192, '8.19 Mbit/s', '8,19 Мбит/с'],
    [12345, '12.3 Mbit/s', '12,3 Мбит/с'],
  ];
  for (const [kbps, wantEn, wantRu] of cases) {
    assert.equal(en.rateText(kbps), wantEn, String(kbps));
    assert.equal(ru.rateText(kbps), wantRu, String(kbps));
  }
});

test('time ticks of each window fall on round times of the browser\'s clock', () => {
  const saved = process.env.TZ;
  try {
    const { ctx, run } = panel('en');
    const labels = (start, window) => {
      const startMs = Date.parse(start);
      const endMs = startMs + { '1h': 1, '6h': 6, '24h': 24 }[window] * 3600e3;
      return [...ctx.timeTicks(startMs, endMs, run('TIME_TICK_MINUTES')[window])].map((ms) => ctx.clockHm(ms));
    };
    // Half an hour off UTC: whole local hours are UTC half hours.
    process.env.TZ = 'Asia/Kolkata';
    const cases = [
      // [start, window, labels]
      ['2026-12-16T05:14:40Z', '1h', ['10:50', '11:00', '11:10', '11:20', '11:30', '11:40']],
      ['2026-12-16T05:14:40Z', '6h', ['11:00', '12:00', '13:00', '14:00', '15:00', '16:00']],
      ['2026-12-16T05:14:00Z', '24h', ['12:00', '16:00', '20:00', '00:00', '04:00', '08:00']],
      // A tick at either end of the window is kept.
      ['2026-12-16T05:30:00Z', '1h', ['11:00', '11:10', '11:20', '11:30', '11:40', '11:50', '12:00']],
    ];
    for (const [start, window, want] of cases) assert.deepEqual(labels(start, window), want, `${start} ${window}`);
    // The day the clocks go back has 25 hours: the ticks stay on multiples of four hours.
    process.env.TZ = 'America/New_York';
    assert.deepEqual(labels('2026-11-01T04:00:00Z', '24h'), ['00:00', '04:00', '08:00', '12:00', '16:00', '20:00']);
    assert.deepEqual([...ctx.timeTicks(NaN, 1, 10)], []);
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
});

test('history chart geometry: runs off air and unknown, the mean, the area under it and the band', () => {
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
    null,
  ];
  // Two units per point from x = 10; y = 30 - value / 300 * 20.
  const g = ctx.chartGeometry(points, { left: 10, top: 10, width: 18, height: 20 }, 300);
  const plain = (v) => JSON.parse(JSON.stringify(v));
  // Consecutive points of one state make one run; null (nothing known) is not shaded but listed.
  assert.deepEqual(plain(g.off), [[12, 2, 'stopped'], [18, 4, 'error'], [24, 2, 'starting']]);
  assert.deepEqual(plain(g.unknown), [[10, 2], [26, 2]]);
  // Each run with a rate goes from its first slot's left edge through the centres to its last
  // slot's right edge; a starting point that had progress blocks still has a rate.
  assert.equal(g.line, 'M14 16.67L15 16.67L17 16.67L18 16.67M22 26.67L23 26.67L25 26.67L26 26.67');
  assert.equal(g.area, 'M14 30L14 16.67L15 16.67L17 16.67L18 16.67L18 30Z'
    + 'M22 30L22 26.67L23 26.67L25 26.67L26 26.67L26 30Z');
  assert.equal(g.band, 'M14 10L15 10L17 16.67L18 16.67L18 16.67L17 16.67L15 23.33L14 23.33Z'
    + 'M22 26.67L23 26.67L25 26L26 26L26 27.33L25 27.33L23 26.67L22 26.67Z');
  // A lone point is a short flat line; values above the axis stay inside the plot.
  const lone = ctx.chartGeometry([null, ['running', 10, 900, 400], null], { left: 0, top: 0, width: 3, height: 10 }, 300);
  assert.equal(lone.line, 'M1 0L1.5 0L2 0');

  const empty = ctx.chartGeometry([null, null, ['stopped', null, null, null]], { left: 0, top: 0, width: 3, height: 24 }, 100);
  assert.deepEqual([empty.line, empty.area, empty.band], ['', '', '']);
  assert.equal(ctx.chartGeometry([['running', '1', 2, 3]], { left: 0, top: 0, width: 1, height: 1 }, 10).line, '',
    'a rate that is not a number is none');
  assert.deepEqual(plain(ctx.chartGeometry(undefined, { left: 0, top: 0, width: 1, height: 1 }, 10).off), []);

  // The point under the pointer.
  for (const [x, want] of [[9, -1], [10, 0], [11.9, 0], [12, 1], [27.9, 8], [28, 8], [28.1, -1]]) {
    assert.equal(ctx.slotAt(x, 10, 18, 9), want, `x ${x}`);
  }
  assert.equal(ctx.slotAt(5, 0, 10, 0), -1, 'no points');
});

test('sparkline span and empty histories', () => {
  const { ctx } = panel('en');
  const on = ['running', 150, 156, 153];
  const hour = (tail) => [...Array(360 - tail.length).fill(null), ...tail];
  const spans = [
    // [what, points, shown]
    ['three minutes on air fill the width', hour(Array(18).fill(on)), 18],
    ['stopped before the first rate is left out',
      [...Array(300).fill(['stopped', null, null, null]), ...Array(60).fill(on)], 60],
    ['a failure counts as something to show', hour([['error', null, null, null], ...Array(10).fill(on)]), 11],
    ['a failing relay with no rate', hour(Array(30).fill(['error', null, null, null])), 30],
    ['at least half a minute of what is known', hour([['starting', null, null, null], on]), 2],
    ['at least half a minute', [...Array(358).fill(['stopped', null, null, null]), on, on], 3],
    ['just on air', hour([on]), 1],
    ['a whole hour', Array(360).fill(on), 360],
  ];
  for (const [what, points, shown] of spans) {
    const span = ctx.sparkSpan(points);
    assert.equal(span.length, shown, what);
    assert.deepEqual(span.at(-1), points.at(-1), what);
  }
  for (const points of [hour([]), hour(Array(5).fill(['starting', null, null, null])),
    hour(Array(5).fill(['stopped', null, null, null])), undefined]) {
    assert.equal(ctx.sparkSpan(points), null, JSON.stringify(points?.at(-1)));
  }

  const current = [
    // [what, last points, the rate now]
    ['the newest point', [on, ['running', 90, 110, 100]], 100],
    ['the newest interval has just begun', [['running', 90, 110, 100], ['running', null, null, null]], 100],
    ['off air now', [on, ['error', null, null, null]], null],
    ['nothing known before', [null, ['running', null, null, null]], null],
    ['no points', [], null],
  ];
  for (const [what, points, want] of current) assert.equal(ctx.currentRate(points), want, what);

  const empty = [
    // [points, nothing to draw]
    [[null, null, null], true],
    [[null, ['starting', null, null, null], ['running', null, null, null]], true],
    [[null, ['running', 0, 0, 0]], false],
    [[null, ['stopped', null, null, null]], false],
    [[['error', null, null, null], ['starting', null, null, null]], false],
    [[], true],
  ];
  for (const [points, want] of empty) assert.equal(ctx.historyEmpty(points), want, JSON.stringify(points));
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
  assert.equal(en.length, 205);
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
      'The language applies immediately; the address, port and encryption take effect after the service restarts.',
    'log.empty': 'The log is empty.',
  };
  for (const [key, text] of Object.entries(quoted)) assert.equal(I18N.en[key], text, key);
});

test('every error code of the catalogue has a text', () => {
  const { I18N } = panel();
  const sources = ['faults.hpp', 'faults.cpp'].map((f) => readFileSync(path.join(root, 'src/faults', f), 'utf8'));
  const codes = new Set();
  for (const src of sources) {
    for (const m of src.matchAll(/"((?:auth|rule|web|config|request|server|stream|demand|token)\.[a-z_]+)"/g)) codes.add(m[1]);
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

test('addresses in the rule list show no password and no whole stream key', () => {
  const { ctx } = panel();
  const cases = [
    // [address, shown]
    ['rtsp://cam:S3cr3t-pw@192.168.1.64:554/Streaming/101', 'rtsp://cam:xxxxx@192.168.1.64:554/Streaming/101'],
    ['rtsps://cam:p%40ss@cam.local/s?x=1', 'rtsps://cam:xxxxx@cam.local/s?x=1'],
    ['rtsp://admin@127.0.0.1:554/hevc', 'rtsp://admin@127.0.0.1:554/hevc'],
    ['rtsp://127.0.0.1:8554/cam-ok', 'rtsp://127.0.0.1:8554/cam-ok'],
    ['rtmp://127.0.0.1:1935/live/live_8f3k2Lq9ZxKey', 'rtmp://127.0.0.1:1935/live/live\u2026'],
    ['RTMPS://pub:Pub-pw77@ingest.example.com:443/live/abcdef-0123456789/',
      'RTMPS://pub:xxxxx@ingest.example.com:443/live/abcdef-0123456789/'.replace('abcdef-0123456789', 'abcd\u2026')],
    ['rtmp://[::1]:1/app/sk-Y7%2Fq9?token=1', 'rtmp://[::1]:1/app/sk-Y\u2026?token=1'],
    ['rtmp://127.0.0.1:1935/live/key1', 'rtmp://127.0.0.1:1935/live/\u2026'],
    ['rtmp://ingest.example.com', 'rtmp://ingest.example.com'],
    ['rtmp://h/live/ключ-12', 'rtmp://h/live/ключ\u2026'],
    ['not an address', 'not an address'],
    ['', ''],
  ];
  for (const [address, shown] of cases) assert.equal(ctx.maskAddress(address), shown, address);
  assert.equal(ctx.maskAddress(undefined), '');
});

test('a check reads in plain words in both languages', () => {
  for (const lang of ['en', 'ru']) {
    const { run, I18N } = panel(lang);
    const lines = run(`checkLines(${JSON.stringify({
      camera: { video: 'hevc', audio: 'pcm_alaw', width: 1920, height: 1080, frame_rate: '25/1',
        video_plan: 'h264', audio_plan: 'aac' },
      target: { address: '127.0.0.1:443', tls: true, ms: 23 },
    })})`);
    const texts = Array.from(lines, (l) => l.text);
    const fill = (key, vars) => Object.entries(vars).reduce((s, [k, v]) => s.replace('{' + k + '}', v), I18N[lang][key]);
    const fps = fill('check.fps', { value: '25' });
    assert.deepEqual(texts, [
      fill('check.videoH264', { what: 'H.265 1920\u00d71080, ' + fps }),
      fill('check.audioAac', { codec: 'G.711' }),
      fill('check.targetTls', { ms: '23' }),
    ], lang);
    assert.ok(lines.every((l) => l.ok), lang);

    const failed = run(`checkLines(${JSON.stringify({
      camera: { video: 'hevc', audio: '', video_plan: undefined, audio_plan: 'none', code: 'stream.hevc' },
      target: { code: 'target.tls', detail: 'self-signed certificate', tls: false, ms: 4 },
    })})`);
    assert.deepEqual(Array.from(failed, (l) => l.ok), [false, true, false, false], lang);
    assert.equal(failed[2].text, I18N[lang]['stream.hevc'], lang);
    assert.equal(failed[3].text, I18N[lang]['target.tls'].replace('{detail}', 'self-signed certificate'), lang);
  }
});

test('a row\'s picture is asked for once, again after a minute, and never while the page is hidden', () => {
  const { ctx, run } = panel();
  const element = () => ({
    classList: { add() {}, remove() {}, toggle() {} },
    dataset: {},
    appendChild() {},
    addEventListener() {},
  });
  ctx.document = { hidden: false, createElement: element };
  ctx.clockNow = 1_000_000;
  run('Date.now = () => clockNow');
  const src = () => run('state.pictures.get("r-1").img.src');
  const draw = () => run('rowPicture("r-1")');

  draw();
  const first = src();
  assert.match(first, /^\/api\/rules\/r-1\/snapshot\?at=\d+$/);
  ctx.clockNow += 59_000;
  draw(); // the list's polls redraw the row every few seconds
  assert.equal(src(), first, 'not asked again within the minute');
  ctx.clockNow += 1_000;
  draw();
  assert.notEqual(src(), first, 'asked again once the minute is over');
  const second = src();
  ctx.document.hidden = true;
  ctx.clockNow += 120_000;
  draw();
  assert.equal(src(), second, 'a hidden page asks for nothing');
  ctx.document.hidden = false;
  draw();
  assert.notEqual(src(), second, 'asked again when the page is shown');
  assert.equal(run('rowPicture("r-1")'), run('state.pictures.get("r-1").box'), 'one element per rule, kept');
});
