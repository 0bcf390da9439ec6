// Behaviour of the admin panel. The first part is pure (texts, errors, durations, the rule
// state line) and runs without a page, so it can be checked outside the browser; the rest
// drives the page. Server text always goes in through textContent, never as markup.
'use strict';

const POLL_MS = 2000;
// A row's sparkline is fetched again after this long: the last hour moves in 10 s steps.
const SPARK_REFRESH_MS = 10000;
const HISTORY_WINDOWS = ['1h', '6h', '24h'];
// The open history view is fetched again after this long, the step of the finest window.
const HISTORY_REFRESH_MS = 10000;
// JSON's zero point in time (0001-01-01T00:00:00Z) marks "no time" in a rule status.
const ZERO_TIME_MS = Date.parse('0001-01-01T00:00:00Z');
const STATES = ['running', 'starting', 'error', 'stopped', 'waiting'];
// A row's camera picture is asked for again after this long, while the page is visible.
const PICTURE_REFRESH_MS = 60000;

const state = {
  lang: 'en',
  poll: null, // interval id while the main screen shows
  pendingDeletes: new Set(),
  editingId: null,
  lastRules: null, // the rule list drawn last, for redraws without a request
  rulesAsked: 0, // sequence of rule-list requests, so an older reply never overwrites a newer one
  rulesDrawn: 0,
  sparks: new Map(), // rule id -> {points, step} of its last hour, for the row's sparkline
  sparksAsked: new Map(), // rule id -> when its sparkline was last requested
  historyId: null, // the rule whose log dialog is open
  historyWindow: '1h',
  historyAsked: 0,
  historyData: null, // the history drawn last, drawn again when the dialog changes width
  historyHover: -1, // the point whose read-out shows, kept across the refreshes
  historyTimer: null, // interval id while the history view shows
  tokens: [], // the API tokens drawn last
  revokingToken: null, // the token whose revocation waits for a "yes"
  pictures: new Map(), // rule id -> {box, img, asked} of its row's camera picture
};

// ---- texts ---------------------------------------------------------------------------

function own(obj, key) {
  return obj !== null && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key);
}

function dictionaries() {
  return typeof I18N === 'object' && I18N !== null ? I18N : {};
}

// The dictionary text of key in lang, else in English, else null.
function dictText(lang, key) {
  const dicts = dictionaries();
  for (const l of [lang, 'en']) {
    if (own(dicts, l) && own(dicts[l], key) && typeof dicts[l][key] === 'string') {
      return dicts[l][key];
    }
  }
  return null;
}

// Replaces every {name} for which vars has a value; one pass, so inserted values are left alone.
function fill(text, vars) {
  if (!vars) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
    own(vars, name) ? String(vars[name] ?? '') : whole);
}

// Makes lang the current language; one without a dictionary falls back to English.
function useLanguage(lang) {
  state.lang = typeof lang === 'string' && own(dictionaries(), lang) ? lang : 'en';
  return state.lang;
}

function t(key, vars) {
  const text = dictText(state.lang, key);
  return fill(text === null ? key : text, vars);
}

// ---- addresses -------------------------------------------------------------------------

// The first four characters of a stream key and "…"; a key of four characters or fewer only "…".
function maskKey(key) {
  const chars = [...key];
  return chars.length <= 4 ? '\u2026' : chars.slice(0, 4).join('') + '\u2026';
}

// An address fit for a screen, as the agent masks it in its logs: the password of its user part
// as "xxxxx", and for an rtmp:// or rtmps:// target the stream key (its last path segment) cut to
// its first characters. The rule editor alone shows the address in full.
function maskAddress(address) {
  const s = String(address ?? '');
  const sep = s.indexOf('://');
  if (sep < 0) return s;
  const scheme = s.slice(0, sep).toLowerCase();
  let rest = s.slice(sep + 3);
  const tailAt = rest.search(/[?#]/);
  const tail = tailAt < 0 ? '' : rest.slice(tailAt);
  if (tailAt >= 0) rest = rest.slice(0, tailAt);
  const slash = rest.indexOf('/');
  let authority = slash < 0 ? rest : rest.slice(0, slash);
  let path = slash < 0 ? '' : rest.slice(slash);
  const at = authority.lastIndexOf('@');
  if (at >= 0) {
    const colon = authority.slice(0, at).indexOf(':');
    if (colon >= 0) authority = authority.slice(0, colon + 1) + 'xxxxx' + authority.slice(at);
  }
  if (scheme === 'rtmp' || scheme === 'rtmps') {
    const m = /^(.*\/)([^/]+)(\/*)$/.exec(path);
    if (m) path = m[1] + maskKey(m[2]) + m[3];
  }
  return s.slice(0, sep + 3) + authority + path + tail;
}

// What the user sees for an error: the dictionary text of its code with the detail, else the
// server's message, else the code.
function errorText(err) {
  const code = err && typeof err.code === 'string' ? err.code : '';
  const detail = err && err.detail !== undefined && err.detail !== null ? String(err.detail) : '';
  if (code) {
    const text = dictText(state.lang, code);
    if (text !== null) {
      if (text.includes('{detail}')) return fill(text, { detail });
      return detail ? text + ': ' + detail : text;
    }
  }
  if (err && err.message) return String(err.message);
  if (code) return code;
  return 'error';
}

// ---- check before saving -----------------------------------------------------------------

const CODEC_NAMES = { h264: 'H.264', hevc: 'H.265', h265: 'H.265', mjpeg: 'MJPEG', aac: 'AAC',
  pcm_alaw: 'G.711', pcm_mulaw: 'G.711', opus: 'Opus', mp3: 'MP3' };
const AUDIO_PLAN_KEYS = { copy: 'check.audioCopy', aac: 'check.audioAac', none: 'check.audioNone',
  silent: 'check.audioSilent' };

function codecName(codec) {
  const c = String(codec ?? '');
  return own(CODEC_NAMES, c) ? CODEC_NAMES[c] : c.toUpperCase();
}

// "25/1" -> "25", "30000/1001" -> "29.97"; '' for none.
function frameRateText(rate) {
  const m = /^(\d+)\/(\d+)$/.exec(String(rate ?? ''));
  if (!m || Number(m[2]) === 0 || Number(m[1]) === 0) return '';
  return formatNumber(Number(m[1]) / Number(m[2]), { maximumFractionDigits: 2 });
}

// A check's reply in plain words: lines of {ok, text}, the camera's first, then the target's.
function checkLines(res) {
  const lines = [];
  const coded = (part) => ({ ok: false, text: errorText(new ApiError(part.error || '', part.code, part.detail, 200)) });
  const cam = res && typeof res.camera === 'object' ? res.camera : null;
  if (cam) {
    if (cam.video) {
      const size = cam.width && cam.height ? ' ' + cam.width + '\u00d7' + cam.height : '';
      const fps = frameRateText(cam.frame_rate);
      const what = codecName(cam.video) + size + (fps ? ', ' + t('check.fps', { value: fps }) : '');
      if (cam.video_plan === 'copy') lines.push({ ok: true, text: t('check.videoCopy', { what }) });
      else if (cam.video_plan === 'h264') lines.push({ ok: true, text: t('check.videoH264', { what }) });
      else lines.push({ ok: false, text: t('check.videoRefused', { what }) });
    }
    if (own(AUDIO_PLAN_KEYS, cam.audio_plan)) {
      lines.push({ ok: true, text: t(AUDIO_PLAN_KEYS[cam.audio_plan], { codec: codecName(cam.audio) }) });
    }
    if (cam.code) lines.push(coded(cam));
    if (cam.picture_error) lines.push({ ok: false, text: t('check.noPicture', { detail: cam.picture_error }) });
  }
  const tgt = res && typeof res.target === 'object' ? res.target : null;
  if (tgt) {
    if (tgt.code) lines.push(coded(tgt));
    else lines.push({ ok: true, text: t(tgt.tls ? 'check.targetTls' : 'check.targetOk', { ms: tgt.ms }) });
  }
  return lines;
}

function duration(totalSeconds) {
  const total = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h !== 0) return t('dur.hm', { h, m });
  if (m !== 0) return t('dur.ms', { m, s });
  return t('dur.s', { s });
}

// Time on air since the given RFC 3339 time; empty without a time.
function uptime(since, nowMs) {
  if (typeof since !== 'string' || since === '') return '';
  const start = Date.parse(since);
  if (Number.isNaN(start) || start <= ZERO_TIME_MS) return '';
  return duration((nowMs - start) / 1000);
}

// The line under a rule's state label.
function stateNote(status, nowMs) {
  const st = status || {};
  let text = '';
  if (st.state === 'running') {
    const parts = [];
    if (st.video === 'h264') parts.push(t('state.transcoding'));
    if (st.audio === 'silent') parts.push(t('state.silentAudio'));
    const bitrate = typeof st.bitrate === 'string' ? st.bitrate.trim() : '';
    if (bitrate) parts.push(t('state.bitrate', { value: bitrate }));
    const onAir = uptime(st.started_at, nowMs);
    if (onAir) parts.push(t('state.uptime', { value: onAir }));
    text = parts.join(', ');
  } else if (st.last_error_code || st.last_error) {
    text = errorText({ code: st.last_error_code, detail: st.last_error_detail, message: st.last_error });
  }
  if (st.slate === true && st.state !== 'running') {
    const bitrate = typeof st.bitrate === 'string' ? st.bitrate.trim() : '';
    const slate = bitrate ? t('state.slate', {}) + ', ' + t('state.bitrate', { value: bitrate }) : t('state.slate', {});
    text = text ? slate + ' \u00b7 ' + text : slate;
  }
  if (st.restarts) {
    const restarts = t('state.restarts', { value: st.restarts });
    text = text ? text + ' \u00b7 ' + restarts : restarts;
  }
  return text;
}

// ---- history charts ------------------------------------------------------------------

// A history point is null (nothing known) or [worst state, min, max, mean] in kbit/s, the
// three rates null when no progress came in.
function rated(p) {
  return Array.isArray(p) && typeof p[1] === 'number' && typeof p[2] === 'number' && typeof p[3] === 'number';
}

// A history's points with those that had a slate on air (listed by index in `slate`) in the state
// "slate", so that the chart shades them apart from the time off air.
function slatePoints(data) {
  const points = data && Array.isArray(data.points) ? data.points.slice() : [];
  const marked = data && Array.isArray(data.slate) ? data.slate : [];
  for (const i of marked) {
    if (Number.isInteger(i) && Array.isArray(points[i])) points[i] = ['slate', ...points[i].slice(1)];
  }
  return points;
}

function peakOf(points) {
  let peak = 0;
  for (const p of Array.isArray(points) ? points : []) if (rated(p) && p[2] > peak) peak = p[2];
  return peak;
}

// Round step sizes of a rate axis, in kbit/s times a power of ten.
const AXIS_STEPS = [1, 2, 2.5, 5];

// The rate axis for values up to peak kbit/s: from 0 to `top` in two or three equal steps of
// a round size, with a tenth of headroom so that a steady rate never runs along the top edge.
// With no rate above zero the axis goes to 100 kbit/s, so the zero line sits at the bottom;
// the smallest step is 1 kbit/s (rates come in whole kbit/s).
function rateAxis(peak) {
  const want = Number.isFinite(peak) && peak > 0 ? Math.max(peak * 1.1, 2) : 100;
  for (let scale = 1; scale <= 1e12; scale *= 10) {
    for (const m of AXIS_STEPS) {
      const step = m * scale;
      const n = Math.max(1, Math.ceil(want / step));
      if (n <= 3) return { top: n * step, ticks: Array.from({ length: n + 1 }, (_, i) => i * step) };
    }
  }
  return { top: want, ticks: [0, want] };
}

function formatNumber(value, options) {
  return new Intl.NumberFormat(state.lang, options).format(value);
}

// A rate for reading: whole kbit/s below 1 Mbit/s, else Mbit/s to three significant digits.
function rateText(kbps) {
  if (kbps >= 1000) return t('unit.mbps', { value: formatNumber(kbps / 1000, { maximumSignificantDigits: 3 }) });
  return t('unit.kbps', { value: formatNumber(kbps, { maximumFractionDigits: 0 }) });
}

// The labels of an axis's ticks, all in one unit: Mbit/s once the top reaches 1 Mbit/s.
function axisLabels(ticks) {
  const mega = ticks.length > 0 && ticks[ticks.length - 1] >= 1000;
  return ticks.map((v) => {
    if (v === 0) return '0';
    const value = formatNumber(mega ? v / 1000 : v, { maximumFractionDigits: 2 });
    return t(mega ? 'unit.mbps' : 'unit.kbps', { value });
  });
}

// How far apart the time axis's ticks are for each history window, in minutes.
const TIME_TICK_MINUTES = { '1h': 10, '6h': 60, '24h': 240 };

// The times from startMs to endMs (both included) at which the browser's clock shows a
// multiple of `minutes` since midnight: 10:20, 10:30... or 00:00, 04:00, 08:00... Time zones
// are whole quarter hours from UTC, so a tick of an hour or more lies on a UTC quarter hour.
function timeTicks(startMs, endMs, minutes) {
  const out = [];
  if (!Number.isFinite(startMs) || !Number.isFinite(endMs) || !(minutes > 0)) return out;
  const unit = (minutes % 60 === 0 ? 15 : 1) * 60000;
  for (let ms = Math.ceil(startMs / unit) * unit; ms <= endMs; ms += unit) {
    const d = new Date(ms);
    if ((d.getHours() * 60 + d.getMinutes()) % minutes === 0) out.push(ms);
  }
  return out;
}

function clockHm(ms) {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

// Where to draw a history in the rectangle box ({left, top, width, height}) against a rate
// axis from 0 to `top` kbit/s. Each point gets an equal slot of the width. Returns the runs
// not on air ([x, width, state]), the runs with nothing known ([x, width]), and, for each run of
// points with a rate, the mean as a line, the area under it and the min-max band as paths; a
// run's first and last point reach their slot's edges, so a lone point is a short flat line.
function chartGeometry(points, box, top) {
  const list = Array.isArray(points) ? points : [];
  const slot = box.width / Math.max(1, list.length);
  const num = (v) => String(Math.round(v * 100) / 100);
  const x = (i) => num(box.left + i * slot);
  const cx = (i) => num(box.left + (i + 0.5) * slot);
  const base = box.top + box.height;
  const y = (v) => num(base - (top > 0 ? Math.min(Math.max(v, 0), top) / top : 0) * box.height);

  // Consecutive points of one kind make one run.
  const runs = (kind) => {
    const out = [];
    let run = null;
    list.forEach((p, i) => {
      const k = kind(p);
      if (run && run[2] !== k) {
        out.push(run);
        run = null;
      }
      if (k !== null) {
        if (run) run[1] += 1;
        else run = [i, 1, k];
      }
    });
    if (run) out.push(run);
    return out.map(([i, w, k]) => [Number(x(i)), Math.round(w * slot * 100) / 100, k]);
  };
  const off = runs((p) => (Array.isArray(p) && p[0] !== 'running' ? String(p[0]) : null));
  const unknown = runs((p) => (Array.isArray(p) ? null : 'unknown')).map(([a, w]) => [a, w]);

  let line = '';
  let area = '';
  let band = '';
  let seg = [];
  const flush = () => {
    if (seg.length === 0) return;
    const first = seg[0][0];
    const last = seg[seg.length - 1][0];
    // Through the slots' centres, from the first slot's left edge to the last one's right edge.
    const through = (value, order) =>
      order.map(([i, p]) => `L${cx(i)} ${y(p[value])}`).join('');
    const ends = (value) => [y(seg[0][1][value]), y(seg[seg.length - 1][1][value])];
    const [m0, m1] = ends(3);
    const mean = `${through(3, seg)}L${x(last + 1)} ${m1}`;
    line += `M${x(first)} ${m0}${mean}`;
    area += `M${x(first)} ${num(base)}L${x(first)} ${m0}${mean}L${x(last + 1)} ${num(base)}Z`;
    const [hi0, hi1] = ends(2);
    const [lo0, lo1] = ends(1);
    band += `M${x(first)} ${hi0}${through(2, seg)}L${x(last + 1)} ${hi1}`;
    band += `L${x(last + 1)} ${lo1}${through(1, seg.slice().reverse())}L${x(first)} ${lo0}Z`;
    seg = [];
  };
  list.forEach((p, i) => {
    if (rated(p)) seg.push([i, p]);
    else flush();
  });
  flush();
  return { off, unknown, line, area, band };
}

// The index of the point whose slot holds x in a chart of n points over [left, left + width];
// -1 outside it.
function slotAt(x, left, width, n) {
  if (!(n > 0) || !(width > 0) || x < left || x > left + width) return -1;
  return Math.min(n - 1, Math.floor(((x - left) / width) * n));
}

// The rate now: the newest point's mean, or the one before it while the newest interval, just
// begun on air, has had no progress block yet; null off air.
function currentRate(points) {
  const list = Array.isArray(points) ? points : [];
  const last = list[list.length - 1];
  if (rated(last)) return last[3];
  const before = list[list.length - 2];
  return Array.isArray(last) && last[0] === 'running' && rated(before) ? before[3] : null;
}

// A row's sparkline shows at least this many points (half a minute of the last hour).
const SPARK_MIN_POINTS = 3;

// The part of the last hour a sparkline shows: from the first point with a rate or a failure
// to now, so three minutes on air fill the width; at least SPARK_MIN_POINTS when the time before
// is known. Null when the hour holds neither.
function sparkSpan(points) {
  const list = Array.isArray(points) ? points : [];
  const first = list.findIndex((p) => rated(p) || (Array.isArray(p) && p[0] === 'error'));
  if (first < 0) return null;
  let from = Math.min(first, Math.max(0, list.length - SPARK_MIN_POINTS));
  while (from < first && !Array.isArray(list[from])) from += 1;
  return list.slice(from);
}

// A history window with nothing to draw: no rate, and no time known off air other than
// starting (a relay that has just been started and sent no progress yet).
function historyEmpty(points) {
  const list = Array.isArray(points) ? points : [];
  return !list.some((p) => rated(p) || (Array.isArray(p) && p[0] !== 'running' && p[0] !== 'starting'));
}

// A time of the history: the clock alone on the day of nowMs, else with the date.
function clockText(ms, nowMs) {
  if (!Number.isFinite(ms)) return '';
  const d = new Date(ms);
  const now = new Date(nowMs);
  const two = (n) => String(n).padStart(2, '0');
  const time = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    return time;
  }
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${time}`;
}

function stateName(s) {
  return STATES.includes(s) ? t('state.' + s) : String(s ?? '');
}

// One state change of the timeline: "From → To" and the error in the user's language.
function eventText(e) {
  const ev = e && typeof e === 'object' ? e : {};
  const change = stateName(ev.from) + ' \u2192 ' + stateName(ev.to);
  const error = ev.code || ev.detail ? errorText({ code: ev.code, detail: ev.detail, message: ev.detail }) : '';
  return { change, error };
}

// ---- talking to the agent ------------------------------------------------------------

class ApiError extends Error {
  constructor(message, code, detail, status) {
    super(message);
    this.code = code;
    this.detail = detail;
    this.status = status;
  }
}

// The error for a reply outside 2xx; data is the decoded body or null.
function replyError(status, data) {
  const body = data !== null && typeof data === 'object' ? data : {};
  const text = (v) => (typeof v === 'string' ? v : '');
  const message = text(body.error) || 'HTTP ' + status;
  return new ApiError(message, text(body.code), text(body.detail), status);
}

async function api(method, path, body) {
  const init = { method, headers: { 'Content-Type': 'application/json' }, credentials: 'same-origin' };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(path, init);
  let data = null;
  try {
    const raw = await res.text();
    data = raw ? JSON.parse(raw) : null;
  } catch {
    data = null;
  }
  if (!res.ok) throw replyError(res.status, data);
  return data;
}

function rulePath(id, suffix) {
  return '/api/rules/' + encodeURIComponent(id) + (suffix || '');
}

// ---- page ----------------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function applyTexts() {
  for (const e of document.querySelectorAll('[data-i18n]')) e.textContent = t(e.dataset.i18n);
  for (const e of document.querySelectorAll('[data-i18n-ph]')) e.placeholder = t(e.dataset.i18nPh);
}

function setLang(lang) {
  useLanguage(lang);
  document.documentElement.lang = state.lang;
  applyTexts();
  if (state.lastRules !== null) drawRules(state.lastRules);
}

function setText(id, text) {
  $(id).textContent = text;
}

function setMainError(text) {
  setText('main-error', text);
}

function closeDialogs() {
  for (const d of document.querySelectorAll('dialog')) if (d.open) d.close();
}

function showScreen(name) {
  for (const s of ['loading', 'setup', 'login', 'main']) $('screen-' + s).hidden = s !== name;
  if (name === 'main') {
    startPolling();
  } else {
    stopPolling();
    closeDialogs();
  }
}

function startPolling() {
  if (state.poll !== null) return;
  state.poll = setInterval(loadRules, POLL_MS);
  loadRules();
}

function stopPolling() {
  if (state.poll === null) return;
  clearInterval(state.poll);
  state.poll = null;
}

async function loadRules() {
  const seq = ++state.rulesAsked;
  try {
    const rules = await api('GET', '/api/rules');
    if (state.poll === null || seq < state.rulesDrawn) return;
    state.rulesDrawn = seq;
    setMainError('');
    drawRules(Array.isArray(rules) ? rules : []);
  } catch (err) {
    if (state.poll === null) return;
    if (err.status === 401) {
      showScreen('login');
      return;
    }
    setMainError(errorText(err));
  }
}

// ---- rule table ----------------------------------------------------------------------

const ICONS = {
  play: ['M8 5.5v13l10.5-6.5z', true],
  pause: ['M7 5h3.5v14H7zM13.5 5H17v14h-3.5z', true],
  log: ['M5 6.5h14M5 11.5h14M5 16.5h9', false],
  edit: ['M4.5 19.5h4l10-10-4-4-10 10zM13 7l4 4', false],
  delete: ['M4.5 7h15M9.5 7V4.5h5V7M6.5 7l1 12.5h9l1-12.5M10.5 10.5v6M13.5 10.5v6', false],
};

const SVG_NS = 'http://www.w3.org/2000/svg';

function svgEl(tag, attrs) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

const SPARK_HEIGHT = 24;
const CHART_HEIGHT = 190;
// Axis labels are 11 px: a generous width per character sizes the gutter without measuring.
const LABEL_CHAR_PX = 6.2;

function svgText(attrs, text) {
  const e = svgEl('text', attrs);
  e.textContent = text;
  return e;
}

function svgTitle(text) {
  const e = svgEl('title');
  e.textContent = text;
  return e;
}

// The state a row's relay is in, from the rule list drawn last.
function liveState(id) {
  const rule = (state.lastRules || []).find((r) => r && String(r.id ?? '') === id);
  return rule && rule.status && typeof rule.status === 'object' ? rule.status.state : undefined;
}

// A row's sparkline, drawn through DOM calls only (the panel's policy allows no inline style):
// the span of the last hour with something in it, zero-based, the area under the mean and the
// runs not on air shaded; it stretches to the box CSS gives it. Words when there is nothing yet.
function sparkline(id, live) {
  const spark = state.sparks.get(id);
  if (!spark) return el('div', 'spark spark-wait');
  const span = sparkSpan(spark.points);
  if (span === null) {
    const soon = live === 'running' || live === 'starting';
    const words = soon ? t('history.firstPoint', { value: SPARK_REFRESH_MS / 1000 }) : t('history.sparkNone');
    return el('div', 'spark spark-empty', words);
  }
  const peak = peakOf(span);
  const box = { left: 0, top: 2.5, width: span.length, height: SPARK_HEIGHT - 3.5 };
  // Without labels the scale can be roomier: a steady rate sits at two thirds of the height.
  const g = chartGeometry(span, box, Math.max(rateAxis(peak).top, peak * 1.5));
  const seconds = span.length * spark.step;
  const minutes = Math.round(seconds / 60);
  const now = currentRate(span);
  const spanText = seconds < 60 ? t('dur.s', { s: seconds }) : t('dur.m', { m: minutes });
  const tip = t('history.sparkTip', {
    span: minutes >= 60 ? t('history.spanHour') : t('history.spanLast', { value: spanText }),
    now: now === null ? '\u2014' : rateText(now),
    peak: peak > 0 ? rateText(peak) : '\u2014',
  });
  const svg = svgEl('svg', {
    class: 'spark',
    viewBox: `0 0 ${span.length} ${SPARK_HEIGHT}`,
    preserveAspectRatio: 'none',
    role: 'img',
    'aria-label': tip,
  });
  svg.appendChild(svgTitle(tip));
  for (const [x, w, st] of g.off) {
    svg.appendChild(svgEl('rect', { class: 'chart-off off-' + st, x, y: 0, width: w, height: SPARK_HEIGHT }));
  }
  if (g.area) svg.appendChild(svgEl('path', { class: 'chart-area', d: g.area }));
  if (g.line) svg.appendChild(svgEl('path', { class: 'chart-line', d: g.line, 'vector-effect': 'non-scaling-stroke' }));
  return svg;
}

// The history dialog's chart, `width` pixels wide: a zero-based rate axis with labelled grid
// lines in a left gutter, the time axis in local time with the state changes marked on it, the
// runs not on air shaded, the min-max band and the mean; pointing at (or tapping) a point shows
// its time and rates. Drawn in pixels, so it is drawn again when its box changes width.
function historyChart(data, width, nowMs) {
  const points = Array.isArray(data.points) ? data.points : [];
  const events = Array.isArray(data.events) ? data.events : [];
  const n = points.length;
  const stepMs = (Number(data.step) || 0) * 1000;
  const startMs = Date.parse(data.start);
  const endMs = startMs + n * stepMs;
  const axis = rateAxis(peakOf(points));
  const labels = axisLabels(axis.ticks);
  const gutter = Math.ceil(Math.max(...labels.map((l) => l.length)) * LABEL_CHAR_PX) + 10;
  const w = Math.max(240, Math.round(width) || 0);
  const plot = { left: gutter, top: 10, width: w - gutter - 10, height: CHART_HEIGHT - 40 };
  const base = plot.top + plot.height;
  const px = (v) => Math.round(v) + 0.5; // a 1 px line on the pixel grid
  const xOf = (ms) => plot.left + ((ms - startMs) / (endMs - startMs)) * plot.width;
  const timed = Number.isFinite(startMs) && endMs > startMs;

  const svg = svgEl('svg', {
    class: 'chart',
    width: w,
    height: CHART_HEIGHT,
    viewBox: `0 0 ${w} ${CHART_HEIGHT}`,
    role: 'img',
    'aria-label': t('history.title'),
  });
  svg.dataset.window = String(data.window ?? '');
  const g = chartGeometry(points, plot, axis.top);
  for (const [x, wd, st] of g.off) {
    svg.appendChild(svgEl('rect', { class: 'chart-off off-' + st, x, y: plot.top, width: wd, height: plot.height }));
  }
  const noData = t('history.noData');
  for (const [x, wd] of g.unknown) {
    if (wd < noData.length * LABEL_CHAR_PX * 1.1 + 16) continue; // no room for the words
    svg.appendChild(svgText({ class: 'chart-note', x: x + wd / 2, y: plot.top + plot.height / 2,
      'text-anchor': 'middle', 'dominant-baseline': 'middle' }, noData));
  }

  // Time axis: faint vertical lines at the ticks, labels under the plot, thinned when crowded.
  const ticks = timed ? timeTicks(startMs, endMs, TIME_TICK_MINUTES[data.window] || 10) : [];
  const labelWidth = 5 * LABEL_CHAR_PX;
  const every = ticks.length > 1 && (plot.width / ticks.length) < labelWidth + 10 ? 2 : 1;
  ticks.forEach((ms, k) => {
    const x = px(xOf(ms));
    svg.appendChild(svgEl('line', { class: 'chart-grid chart-vgrid', x1: x, x2: x, y1: plot.top, y2: base }));
    if (k % every !== 0) return;
    const lx = Math.min(Math.max(x, labelWidth / 2 + 2), w - labelWidth / 2 - 2);
    svg.appendChild(svgText({ class: 'chart-label', x: lx, y: base + 26, 'text-anchor': 'middle' }, clockHm(ms)));
  });

  // Rate axis: grid lines labelled in the gutter; the zero line is the time axis.
  axis.ticks.forEach((v, k) => {
    const y = px(base - (v / axis.top) * plot.height);
    const right = plot.left + plot.width;
    svg.appendChild(svgEl('line', { class: k === 0 ? 'chart-axis-line' : 'chart-grid', x1: plot.left, x2: right, y1: y, y2: y }));
    const at = { class: 'chart-label', x: plot.left - 6, y, 'text-anchor': 'end', 'dominant-baseline': 'middle' };
    svg.appendChild(svgText(at, labels[k]));
  });

  if (g.area) svg.appendChild(svgEl('path', { class: 'chart-area', d: g.area }));
  if (g.band) svg.appendChild(svgEl('path', { class: 'chart-band', d: g.band }));
  if (g.line) svg.appendChild(svgEl('path', { class: 'chart-line', d: g.line }));

  // State changes: a mark under the time axis in the colour of the state entered.
  for (const e of timed ? events : []) {
    const at = Date.parse(e && e.at);
    if (!(at >= startMs && at <= endMs)) continue;
    const x = Math.round(xOf(at) * 10) / 10;
    const to = e && STATES.includes(e.to) ? e.to : 'stopped';
    const mark = svgEl('path', { class: 'chart-event ev-' + to, d: `M${x} ${base + 2}l4.5 7h-9z` });
    const { change, error } = eventText(e);
    mark.appendChild(svgTitle(`${clockText(at, nowMs)} ${change}${error ? ': ' + error : ''}`));
    svg.appendChild(mark);
  }

  if (n > 0) addReadout(svg, { points, plot, base, axis, startMs, stepMs, nowMs, width: w });
  return svg;
}

// The read-out of the point under the pointer: a guide line, a dot on the mean and a box with
// the point's time, state and rates. A mouse that leaves hides it; a tap keeps it until the next.
function addReadout(svg, c) {
  const n = c.points.length;
  const slot = c.plot.width / n;
  const guide = svgEl('line', { class: 'chart-guide', y1: c.plot.top, y2: c.base, visibility: 'hidden' });
  const dot = svgEl('circle', { class: 'chart-dot', r: 3.5, visibility: 'hidden' });
  const tip = svgEl('g', { class: 'chart-tip', visibility: 'hidden' });
  const box = svgEl('rect', { class: 'chart-tip-box', rx: 4, ry: 4 });
  const text = svgEl('text', { class: 'chart-tip-text' });
  tip.append(box, text);
  svg.append(guide, dot, tip);

  const hide = () => {
    state.historyHover = -1;
    for (const e of [guide, dot, tip]) e.setAttribute('visibility', 'hidden');
  };
  const show = (i) => {
    if (i < 0 || i >= n) return hide();
    state.historyHover = i;
    const p = c.points[i];
    const x = Math.round(c.plot.left + (i + 0.5) * slot) + 0.5;
    guide.setAttribute('x1', x);
    guide.setAttribute('x2', x);
    guide.setAttribute('visibility', 'visible');
    const at = c.startMs + i * c.stepMs;
    let head = Number.isFinite(at) ? clockText(at, c.nowMs) : '';
    if (Array.isArray(p) && p[0] !== 'running') head += (head ? ' \u00b7 ' : '') + stateName(p[0]);
    const lines = [head];
    if (rated(p)) {
      lines.push(t('history.readMean', { value: rateText(p[3]) }));
      lines.push(t('history.readRange', { min: rateText(p[1]), max: rateText(p[2]) }));
      dot.setAttribute('cx', x);
      dot.setAttribute('cy', c.base - (Math.min(p[3], c.axis.top) / c.axis.top) * c.plot.height);
      dot.setAttribute('visibility', 'visible');
    } else {
      lines.push(t(p === null ? 'history.noData' : 'history.readNone'));
      dot.setAttribute('visibility', 'hidden');
    }
    text.replaceChildren(...lines.filter((l) => l !== '').map((l, k) => {
      const span = svgEl('tspan', { x: 8, dy: k === 0 ? 0 : 15, class: k === 0 ? 'chart-tip-head' : '' });
      span.textContent = l;
      return span;
    }));
    tip.setAttribute('visibility', 'visible');
    let bw = 0;
    try {
      bw = text.getBBox().width;
    } catch {
      bw = 0; // not laid out (hidden): estimated below
    }
    if (!(bw > 0)) bw = Math.max(...lines.map((l) => l.length)) * LABEL_CHAR_PX;
    const bh = lines.length * 15 + 8;
    const wBox = Math.ceil(bw) + 16;
    let left = x + 10;
    if (left + wBox > c.width - 2) left = Math.max(2, x - 10 - wBox);
    text.setAttribute('y', 16);
    box.setAttribute('width', wBox);
    box.setAttribute('height', bh);
    tip.setAttribute('transform', `translate(${Math.round(left)} ${c.plot.top})`);
  };
  const at = (ev) => {
    const r = svg.getBoundingClientRect();
    const x = r.width > 0 ? ((ev.clientX - r.left) * c.width) / r.width : -1;
    return slotAt(x, c.plot.left, c.plot.width, n);
  };
  svg.addEventListener('pointermove', (ev) => show(at(ev)));
  svg.addEventListener('pointerdown', (ev) => show(at(ev)));
  svg.addEventListener('pointerleave', (ev) => {
    if (ev.pointerType === 'mouse') hide();
  });
  if (state.historyHover >= 0 && state.historyHover < n) show(state.historyHover);
}

function icon(name) {
  const ns = SVG_NS;
  const [d, filled] = ICONS[name];
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', d);
  path.setAttribute('fill', filled ? 'currentColor' : 'none');
  path.setAttribute('stroke', 'currentColor');
  path.setAttribute('stroke-width', filled ? '1' : '1.8');
  path.setAttribute('stroke-linecap', 'round');
  path.setAttribute('stroke-linejoin', 'round');
  svg.appendChild(path);
  return svg;
}

function iconButton(name, key, action, extraClass) {
  const b = el('button', 'icon' + (extraClass ? ' ' + extraClass : ''));
  b.type = 'button';
  b.dataset.action = name;
  b.title = t(key);
  b.setAttribute('aria-label', t(key));
  b.appendChild(icon(name));
  b.addEventListener('click', action);
  return b;
}

function textButton(key, className, action) {
  const b = el('button', className, t(key));
  b.type = 'button';
  b.addEventListener('click', action);
  return b;
}

function ruleRow(rule, nowMs) {
  const id = String(rule.id ?? '');
  const status = rule.status && typeof rule.status === 'object' ? rule.status : {};
  const st = STATES.includes(status.state) ? status.state : 'stopped';
  const tr = el('tr', 'st-' + st);
  tr.dataset.id = id;

  const nameCell = el('td', 'name');
  nameCell.appendChild(rowPicture(id));
  nameCell.appendChild(el('span', 'name-text', String(rule.name ?? '')));
  tr.appendChild(nameCell);

  const route = el('td', 'route');
  route.appendChild(el('div', 'src', maskAddress(rule.source)));
  route.appendChild(el('div', 'dst', '\u2192 ' + maskAddress(rule.target)));
  tr.appendChild(route);

  const cell = el('td', 'state');
  const head = el('div', 'state-head');
  head.appendChild(el('span', 'dot'));
  const label = STATES.includes(status.state) || !status.state ? t('state.' + st) : String(status.state);
  head.appendChild(el('span', 'state-label', label));
  cell.appendChild(head);
  cell.appendChild(el('div', 'state-note', stateNote(status, nowMs)));
  cell.appendChild(sparkline(id, status.state));
  tr.appendChild(cell);

  const actions = el('td', 'actions');
  if (state.pendingDeletes.has(id)) {
    const ask = el('div', 'confirm');
    ask.appendChild(el('span', 'ask', t('action.deleteAsk')));
    ask.appendChild(textButton('action.yes', 'danger small', () => confirmDelete(id)));
    ask.appendChild(textButton('action.no', 'small', () => cancelDelete(id)));
    actions.appendChild(ask);
  } else {
    const group = el('div', 'icons');
    if (rule.enabled === true) {
      group.appendChild(iconButton('pause', 'action.stop', () => rowRequest('POST', rulePath(id, '/stop'))));
    } else {
      group.appendChild(iconButton('play', 'action.start', () => rowRequest('POST', rulePath(id, '/start'))));
    }
    group.appendChild(iconButton('log', 'action.log', () => showLog(id)));
    group.appendChild(iconButton('edit', 'action.edit', () => editRule(id)));
    group.appendChild(iconButton('delete', 'action.delete', () => askDelete(id), 'danger'));
    actions.appendChild(group);
  }
  tr.appendChild(actions);
  return tr;
}

// The row's camera picture: one element per rule, kept across redraws so a redraw fetches
// nothing; loaded lazily and asked for again at most once a minute while the page is visible.
// A camera without a picture shows a neutral placeholder; a click makes it larger or smaller.
function rowPicture(id) {
  let p = state.pictures.get(id);
  if (!p) {
    const box = el('button', 'row-picture no-picture');
    box.type = 'button';
    box.dataset.action = 'picture';
    const img = el('img');
    img.alt = '';
    img.loading = 'lazy';
    img.decoding = 'async';
    img.addEventListener('load', () => box.classList.remove('no-picture'));
    img.addEventListener('error', () => box.classList.add('no-picture'));
    box.appendChild(img);
    box.addEventListener('click', () => box.classList.toggle('large'));
    p = { box, img, asked: 0 };
    state.pictures.set(id, p);
  }
  p.box.title = t('picture.toggle');
  const now = Date.now();
  if (!document.hidden && now - p.asked >= PICTURE_REFRESH_MS) {
    p.asked = now;
    p.img.src = rulePath(id, '/snapshot') + '?at=' + now;
  }
  return p.box;
}

function drawRules(rules) {
  state.lastRules = rules;
  const ids = new Set(rules.map((r) => String(r.id ?? '')));
  for (const id of [...state.pendingDeletes]) if (!ids.has(id)) state.pendingDeletes.delete(id);
  for (const id of [...state.pictures.keys()]) if (!ids.has(id)) state.pictures.delete(id);
  const empty = rules.length === 0;
  $('rules-table').hidden = empty;
  $('rules-empty').hidden = !empty;
  const now = Date.now();
  $('rules-body').replaceChildren(...rules.map((r) => ruleRow(r, now)));
  refreshSparks(ids, now);
}

// Asks for each row's last hour when its sparkline is older than SPARK_REFRESH_MS.
function refreshSparks(ids, now) {
  for (const id of [...state.sparks.keys()]) if (!ids.has(id)) state.sparks.delete(id);
  for (const id of [...state.sparksAsked.keys()]) if (!ids.has(id)) state.sparksAsked.delete(id);
  for (const id of ids) {
    if (now - (state.sparksAsked.get(id) || 0) < SPARK_REFRESH_MS) continue;
    state.sparksAsked.set(id, now);
    loadSpark(id);
  }
}

async function loadSpark(id) {
  let data;
  try {
    data = await api('GET', rulePath(id, '/history?window=1h'));
  } catch {
    state.sparksAsked.delete(id); // asked again at the next poll; the poll itself reports errors
    return;
  }
  if (state.poll === null || !state.sparksAsked.has(id)) return;
  state.sparks.set(id, { points: slatePoints(data), step: data && data.step > 0 ? data.step : 10 });
  const cell = [...document.querySelectorAll('#rules-body tr')].find((tr) => tr.dataset.id === id);
  const old = cell && cell.querySelector('.spark');
  if (old) old.replaceWith(sparkline(id, liveState(id)));
}

function redraw() {
  if (state.lastRules !== null) drawRules(state.lastRules);
}

async function rowRequest(method, path) {
  try {
    await api(method, path);
  } catch (err) {
    setMainError(errorText(err));
    return;
  }
  loadRules();
}

function askDelete(id) {
  state.pendingDeletes.add(id);
  redraw();
  loadRules();
}

function cancelDelete(id) {
  state.pendingDeletes.delete(id);
  redraw();
  loadRules();
}

function confirmDelete(id) {
  state.pendingDeletes.delete(id);
  redraw();
  rowRequest('DELETE', rulePath(id));
}

async function editRule(id) {
  try {
    const rules = await api('GET', '/api/rules');
    const rule = (Array.isArray(rules) ? rules : []).find((r) => r && r.id === id);
    if (!rule) throw new ApiError('rule not found', 'rule.not_found', '', 404);
    openRuleEditor(rule);
  } catch (err) {
    setMainError(errorText(err));
  }
}

async function showLog(id) {
  let data;
  try {
    data = await api('GET', rulePath(id, '/log'));
  } catch (err) {
    setMainError(errorText(err));
    return;
  }
  const lines = data && Array.isArray(data.lines) ? data.lines.map(String) : [];
  $('log-text').textContent = lines.join('\n');
  $('log-text').hidden = lines.length === 0;
  $('log-empty').hidden = lines.length !== 0;
  state.historyId = id;
  // Another rule's chart must not show while this one's is asked for.
  state.historyData = null;
  $('history-chart').replaceChildren();
  showLogView('log');
  $('log-dialog').showModal();
  $('log-text').scrollTop = $('log-text').scrollHeight;
}

// The log dialog's two views: ffmpeg's lines, or the history chart with its timeline.
function showLogView(view) {
  const history = view === 'history';
  $('log-view').hidden = history;
  $('history-view').hidden = !history;
  $('view-log').setAttribute('aria-selected', String(!history));
  $('view-history').setAttribute('aria-selected', String(history));
  const title = $('log-title');
  title.dataset.i18n = history ? 'history.title' : 'log.title';
  title.textContent = t(title.dataset.i18n);
  stopHistoryRefresh();
  if (history) {
    state.historyHover = -1;
    state.historyTimer = setInterval(loadHistory, HISTORY_REFRESH_MS);
    loadHistory();
  }
}

function stopHistoryRefresh() {
  if (state.historyTimer === null) return;
  clearInterval(state.historyTimer);
  state.historyTimer = null;
}

// The chart is drawn in pixels: a new width draws it again, once per frame at most.
let historyResize = 0;
function redrawHistoryOnResize() {
  if (historyResize || $('history-view').hidden || !$('log-dialog').open || state.historyData === null) return;
  historyResize = requestAnimationFrame(() => {
    historyResize = 0;
    if (!$('history-view').hidden && state.historyData !== null) drawHistory(state.historyData);
  });
}

function chooseWindow(w) {
  state.historyWindow = HISTORY_WINDOWS.includes(w) ? w : '1h';
  state.historyHover = -1;
  for (const b of document.querySelectorAll('#history-windows button')) {
    b.setAttribute('aria-pressed', String(b.dataset.window === state.historyWindow));
  }
  loadHistory();
}

async function loadHistory() {
  const id = state.historyId;
  const w = state.historyWindow;
  const seq = ++state.historyAsked;
  setText('history-error', '');
  let data;
  try {
    data = await api('GET', rulePath(id, '/history?window=' + encodeURIComponent(w)));
  } catch (err) {
    if (seq === state.historyAsked) setText('history-error', errorText(err));
    return;
  }
  if (seq !== state.historyAsked) return; // another window or rule was asked for meanwhile
  drawHistory(data && typeof data === 'object' ? data : {});
}

function drawHistory(data) {
  state.historyData = data;
  const points = slatePoints(data);
  const events = Array.isArray(data.events) ? data.events : [];
  const now = Date.now();
  const box = $('history-chart');
  const empty = historyEmpty(points);
  if (empty) {
    box.replaceChildren(el('p', 'chart-empty', t('history.firstPoint', { value: HISTORY_REFRESH_MS / 1000 })));
  } else {
    box.replaceChildren(historyChart(data, box.clientWidth, now));
  }
  $('history-legend').hidden = empty;
  const peak = peakOf(points);
  let head = t('history.noBitrate');
  if (peak > 0) head = t('history.peak', { value: rateText(peak) });
  else if (empty) head = '';
  setText('history-peak', head);
  // Newest first.
  const items = events.slice().reverse().map((e) => {
    const { change, error } = eventText(e);
    const to = e && STATES.includes(e.to) ? e.to : 'stopped';
    const li = el('li', 'event st-' + to);
    li.appendChild(el('span', 'event-time', clockText(Date.parse(e && e.at), now)));
    const what = el('div', 'event-what');
    const head = el('div', 'state-head');
    head.appendChild(el('span', 'dot'));
    head.appendChild(el('span', 'event-change', change));
    what.appendChild(head);
    if (error) what.appendChild(el('div', 'event-error', error));
    li.appendChild(what);
    return li;
  });
  $('history-events').replaceChildren(...items);
  $('history-empty').hidden = items.length !== 0;
}

// ---- dialogs and forms ---------------------------------------------------------------

function selectValue(select, value, fallback) {
  const known = [...select.options].some((o) => o.value === value);
  select.value = known ? value : fallback;
}

function openRuleEditor(rule) {
  const f = $('rule-form').elements;
  state.editingId = rule ? String(rule.id) : null;
  const title = $('rule-title');
  title.dataset.i18n = rule ? 'rule.edit' : 'rule.new';
  title.textContent = t(title.dataset.i18n);
  f.name.value = rule ? String(rule.name ?? '') : '';
  f.source.value = rule ? String(rule.source ?? '') : '';
  f.target.value = rule ? String(rule.target ?? '') : '';
  showTarget(false);
  selectValue(f.transport, rule ? rule.transport : 'tcp', 'tcp');
  selectValue(f.audio, rule ? rule.audio : 'auto', 'auto');
  f.transcode_hevc.checked = !!(rule && rule.transcode_hevc);
  f.on_demand.checked = !!(rule && rule.on_demand);
  f.silent_audio.checked = !!(rule && rule.silent_audio);
  f.slate.checked = !!(rule && rule.slate);
  setText('rule-error', '');
  showCheck(null, []);
  $('rule-dialog').showModal();
}

// The check's outcome under the form: the camera's picture (hidden when there is none) and
// the lines; null hides it all.
function showCheck(picture, lines) {
  const box = $('check-result');
  box.hidden = picture === null && lines.length === 0;
  const img = $('check-picture');
  const ok = typeof picture === 'string' && picture.startsWith('data:image/jpeg;base64,');
  img.hidden = !ok;
  if (ok) {
    img.src = picture;
    img.alt = t('check.picture');
  } else {
    img.removeAttribute('src');
  }
  const list = $('check-lines');
  list.replaceChildren(...lines.map((l) => el('li', l.ok ? 'check-ok' : 'check-bad', l.text)));
}

// Tries the editor's camera and target as they stand, saving nothing.
async function checkRule() {
  const button = $('rule-check');
  if (button.disabled) return;
  const f = $('rule-form').elements;
  const body = {
    source: f.source.value,
    target: f.target.value,
    transport: f.transport.value,
    audio: f.audio.value,
    transcode_hevc: f.transcode_hevc.checked,
    silent_audio: f.silent_audio.checked,
  };
  button.disabled = true;
  showCheck(null, [{ ok: true, text: t('check.running') }]);
  try {
    const res = await api('POST', '/api/check', body);
    showCheck(res && res.camera ? res.camera.picture : null, checkLines(res));
  } catch (err) {
    showCheck(null, [{ ok: false, text: errorText(err) }]);
  } finally {
    button.disabled = false;
  }
}

// The target holds the stream key: hidden as a password is until "show" is pressed.
function showTarget(shown) {
  $('rule-form').elements.target.type = shown ? 'text' : 'password';
  const toggle = $('target-show');
  toggle.dataset.i18n = shown ? 'rule.hide' : 'rule.show';
  toggle.textContent = t(toggle.dataset.i18n);
  toggle.setAttribute('aria-pressed', shown ? 'true' : 'false');
}

// Runs a form's request with its submit button disabled, so a double click sends it once.
async function submitting(form, work) {
  const button = form.querySelector('button[type=submit]');
  if (button.disabled) return;
  button.disabled = true;
  try {
    await work();
  } finally {
    button.disabled = false;
  }
}

async function saveRule(form) {
  const f = form.elements;
  // Never "enabled": an edit keeps the rule's flag and a new rule starts enabled.
  const body = {
    name: f.name.value,
    source: f.source.value,
    target: f.target.value,
    transport: f.transport.value,
    audio: f.audio.value,
    transcode_hevc: f.transcode_hevc.checked,
    on_demand: f.on_demand.checked,
    silent_audio: f.silent_audio.checked,
    slate: f.slate.checked,
  };
  try {
    if (state.editingId !== null) await api('PUT', rulePath(state.editingId), body);
    else await api('POST', '/api/rules', body);
  } catch (err) {
    setText('rule-error', errorText(err));
    return;
  }
  $('rule-dialog').close();
  loadRules();
}

function openPasswordDialog() {
  $('password-form').reset();
  setText('password-error', '');
  $('password-dialog').showModal();
}

async function savePassword(form) {
  const f = form.elements;
  if (f.new_password.value !== f.confirm.value) {
    setText('password-error', t('setup.mismatch'));
    return;
  }
  try {
    await api('POST', '/api/password', { old_password: f.old_password.value, new_password: f.new_password.value });
  } catch (err) {
    setText('password-error', errorText(err));
    return;
  }
  form.reset();
  $('password-dialog').close();
}

async function openSettingsDialog() {
  let s;
  try {
    s = (await api('GET', '/api/settings')) || {};
  } catch {
    return; // stay on the main screen; the next poll reports a lost session
  }
  const f = $('settings-form').elements;
  selectValue(f.lang, s.lang || 'en', 'en');
  selectValue(f.bind, s.bind, '127.0.0.1');
  f.port.value = Number.isInteger(s.port) ? String(s.port) : '';
  // "files" is set by hand in the settings file; the panel shows it then, and never offers it.
  const tls = s.tls && typeof s.tls === 'object' ? s.tls : {};
  const files = f.tls_mode.querySelector('option[value="files"]');
  files.hidden = files.disabled = tls.mode !== 'files';
  selectValue(f.tls_mode, tls.mode, 'off');
  const fingerprint = tls.active && tls.active !== 'off' ? String(tls.fingerprint || '') : '';
  $('settings-fingerprint').hidden = !fingerprint;
  setText('settings-fingerprint-value', fingerprint);
  setText('settings-error', '');
  setText('tokens-error', '');
  showNewToken('');
  state.revokingToken = null;
  drawTokens([]);
  $('settings-dialog').showModal();
  loadTokens();
}

async function saveSettings(form) {
  const f = form.elements;
  const body = { bind: f.bind.value, port: Number(f.port.value), lang: f.lang.value, tls_mode: f.tls_mode.value };
  try {
    await api('PUT', '/api/settings', body);
  } catch (err) {
    setText('settings-error', errorText(err));
    return;
  }
  setLang(body.lang);
  loadRules();
  $('settings-dialog').close();
}

// ---- API tokens ----------------------------------------------------------------------

// A token's creation or last use in the reader's language; "never" for none.
function tokenTime(iso) {
  if (typeof iso !== 'string' || !iso) return t('tokens.never');
  const ms = Date.parse(iso);
  if (Number.isNaN(ms)) return iso;
  return new Date(ms).toLocaleString(state.lang === 'ru' ? 'ru-RU' : 'en-GB', {
    dateStyle: 'medium',
    timeStyle: 'short',
  });
}

function tokenRow(tok) {
  const id = String(tok.id ?? '');
  const tr = el('tr');
  tr.dataset.id = id;
  tr.appendChild(el('td', 'token-name', String(tok.name ?? '')));
  const scopes = { read: 'tokens.scopeRead', admin: 'tokens.scopeAdmin' };
  tr.appendChild(el('td', 'token-scope', own(scopes, tok.scope) ? t(scopes[tok.scope]) : String(tok.scope ?? '')));
  tr.appendChild(el('td', '', tokenTime(tok.created)));
  tr.appendChild(el('td', 'token-used', tokenTime(tok.last_used)));
  const actions = el('td', 'actions');
  if (state.revokingToken === id) {
    const ask = el('div', 'confirm');
    ask.appendChild(el('span', 'ask', t('tokens.revokeAsk')));
    ask.appendChild(textButton('action.yes', 'danger small', () => revokeToken(id)));
    ask.appendChild(textButton('action.no', 'small', () => askRevoke(null)));
    actions.appendChild(ask);
  } else {
    actions.appendChild(textButton('tokens.revoke', 'danger small', () => askRevoke(id)));
  }
  tr.appendChild(actions);
  return tr;
}

function drawTokens(tokens) {
  state.tokens = tokens;
  if (!tokens.some((tok) => tok && tok.id === state.revokingToken)) state.revokingToken = null;
  $('tokens-table').hidden = tokens.length === 0;
  $('tokens-empty').hidden = tokens.length !== 0;
  $('tokens-body').replaceChildren(...tokens.map(tokenRow));
}

async function loadTokens() {
  try {
    const list = await api('GET', '/api/tokens');
    drawTokens(Array.isArray(list) ? list.filter((tok) => tok && typeof tok === 'object') : []);
  } catch (err) {
    setText('tokens-error', errorText(err));
  }
}

function askRevoke(id) {
  state.revokingToken = id;
  drawTokens(state.tokens);
}

async function revokeToken(id) {
  state.revokingToken = null;
  setText('tokens-error', '');
  try {
    await api('DELETE', '/api/tokens/' + encodeURIComponent(id));
  } catch (err) {
    setText('tokens-error', errorText(err));
  }
  await loadTokens();
}

// Shows a new token once; closing the dialog or making another token hides it for good.
function showNewToken(token) {
  $('token-value').value = token;
  setText('token-copied', '');
  $('token-new').hidden = !token;
}

async function createToken(form) {
  const f = form.elements;
  setText('tokens-error', '');
  showNewToken('');
  let made;
  try {
    made = await api('POST', '/api/tokens', { name: f.name.value, scope: f.scope.value });
  } catch (err) {
    setText('tokens-error', errorText(err));
    return;
  }
  form.reset();
  showNewToken(made && typeof made.token === 'string' ? made.token : '');
  await loadTokens();
}

async function copyToken() {
  const field = $('token-value');
  try {
    await navigator.clipboard.writeText(field.value);
  } catch {
    // No clipboard API outside a secure context (the panel over plain HTTP on the network).
    field.select();
    if (!document.execCommand('copy')) return;
  }
  setText('token-copied', t('tokens.copied'));
}

async function submitSetup(form) {
  const f = form.elements;
  setText('setup-error', '');
  if (f.password.value !== f.confirm.value) {
    setText('setup-error', t('setup.mismatch'));
    return;
  }
  try {
    await api('POST', '/api/setup', { password: f.password.value });
  } catch (err) {
    setText('setup-error', errorText(err));
    return;
  }
  form.reset();
  showScreen('main');
}

async function submitLogin(form) {
  const f = form.elements;
  setText('login-error', '');
  try {
    await api('POST', '/api/login', { password: f.password.value });
  } catch (err) {
    setText('login-error', errorText(err));
    return;
  }
  form.reset();
  showScreen('main');
}

async function logout() {
  try {
    await api('POST', '/api/logout');
  } catch {
    return;
  }
  showScreen('login');
}

function onSubmit(id, handler) {
  const form = $(id);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    submitting(form, () => handler(form));
  });
}

function wire() {
  onSubmit('setup-form', submitSetup);
  onSubmit('login-form', submitLogin);
  onSubmit('rule-form', saveRule);
  onSubmit('password-form', savePassword);
  onSubmit('settings-form', saveSettings);
  $('nav-settings').addEventListener('click', openSettingsDialog);
  onSubmit('token-form', createToken);
  $('token-copy').addEventListener('click', copyToken);
  // The token leaves the page with the dialog: it is shown this once.
  $('settings-dialog').addEventListener('close', () => showNewToken(''));
  $('nav-password').addEventListener('click', openPasswordDialog);
  $('nav-logout').addEventListener('click', logout);
  $('add-rule').addEventListener('click', () => openRuleEditor(null));
  $('rule-check').addEventListener('click', checkRule);
  $('target-show').addEventListener('click', () =>
    showTarget($('rule-form').elements.target.type === 'password'));
  $('view-log').addEventListener('click', () => showLogView('log'));
  $('view-history').addEventListener('click', () => showLogView('history'));
  for (const b of document.querySelectorAll('#history-windows button')) {
    b.addEventListener('click', () => chooseWindow(b.dataset.window));
  }
  $('log-dialog').addEventListener('close', stopHistoryRefresh);
  window.addEventListener('resize', redrawHistoryOnResize);
  for (const b of document.querySelectorAll('[data-close]')) {
    b.addEventListener('click', () => b.closest('dialog').close());
  }
}

async function start() {
  wire();
  setLang('en');
  showScreen('loading');
  let st;
  try {
    st = (await api('GET', '/api/state')) || {};
  } catch (err) {
    $('loading-text').hidden = true;
    const line = $('loading-error');
    line.textContent = t('app.unreachable', { detail: err && err.message ? err.message : String(err) });
    line.hidden = false;
    return;
  }
  setLang(st.lang);
  setText('version', st.version ? 'v' + st.version : '');
  if (st.needs_setup === true) showScreen('setup');
  else if (st.authenticated === true) showScreen('main');
  else showScreen('login');
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}
