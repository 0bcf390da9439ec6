// Behaviour of the admin panel. The first part is pure (texts, errors, durations, the rule
// state line) and runs without a page, so it can be checked outside the browser; the rest
// drives the page. Server text always goes in through textContent, never as markup.
'use strict';

const POLL_MS = 2000;
// A row's sparkline is fetched again after this long: the last hour moves in 10 s steps.
const SPARK_REFRESH_MS = 10000;
const HISTORY_WINDOWS = ['1h', '6h', '24h'];
// JSON's zero point in time (0001-01-01T00:00:00Z) marks "no time" in a rule status.
const ZERO_TIME_MS = Date.parse('0001-01-01T00:00:00Z');
const STATES = ['running', 'starting', 'error', 'stopped', 'waiting'];

const state = {
  lang: 'en',
  poll: null, // interval id while the main screen shows
  pendingDeletes: new Set(),
  editingId: null,
  lastRules: null, // the rule list drawn last, for redraws without a request
  rulesAsked: 0, // sequence of rule-list requests, so an older reply never overwrites a newer one
  rulesDrawn: 0,
  sparks: new Map(), // rule id -> points of its last hour, for the row's sparkline
  sparksAsked: new Map(), // rule id -> when its sparkline was last requested
  historyId: null, // the rule whose log dialog is open
  historyWindow: '1h',
  historyAsked: 0,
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
// three rates null when no progress came in. The chart gives each point one unit of width.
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

// Where to draw a history in a box `height` units tall: the runs of points not on air (x,
// width, worst state), the min-max band and the mean as step paths, and the peak in kbit/s.
function chartGeometry(points, height) {
  const list = Array.isArray(points) ? points : [];
  let peak = 0;
  for (const p of list) if (rated(p)) peak = Math.max(peak, p[2]);
  const num = (v) => String(Math.round(v * 100) / 100);
  const y = (v) => num(height - 1 - (peak > 0 ? (v / peak) * (height - 2) : 0));

  const off = [];
  let run = null;
  list.forEach((p, i) => {
    const st = Array.isArray(p) && p[0] !== 'running' ? String(p[0]) : null;
    if (run && run[2] !== st) {
      off.push(run);
      run = null;
    }
    if (st !== null) {
      if (run) run[1] += 1;
      else run = [i, 1, st];
    }
  });
  if (run) off.push(run);

  let line = '';
  let band = '';
  let seg = [];
  const flush = () => {
    if (seg.length === 0) return;
    const a = seg[0][0];
    const last = seg[seg.length - 1][0];
    line += `M${a} ${y(seg[0][1][3])}H${a + 1}`;
    band += `M${a} ${y(seg[0][1][2])}H${a + 1}`;
    for (const [i, p] of seg.slice(1)) {
      line += `V${y(p[3])}H${i + 1}`;
      band += `V${y(p[2])}H${i + 1}`;
    }
    band += `V${y(seg[seg.length - 1][1][1])}H${last}`;
    for (const [i, p] of seg.slice(0, -1).reverse()) band += `V${y(p[1])}H${i}`;
    band += 'Z';
    seg = [];
  };
  list.forEach((p, i) => {
    if (rated(p)) seg.push([i, p]);
    else flush();
  });
  flush();
  return { width: list.length, off, band, line, peak };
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

// A history drawn as SVG through DOM calls only (the panel's policy allows no inline style):
// shaded runs not on air, the min-max band, the mean. It stretches to the box CSS gives it.
function chartSvg(points, height, className, title) {
  const g = chartGeometry(points, height);
  const svg = svgEl('svg', {
    class: className,
    viewBox: `0 0 ${Math.max(1, g.width)} ${height}`,
    preserveAspectRatio: 'none',
    role: 'img',
    'aria-label': title,
  });
  const caption = svgEl('title');
  caption.textContent = title;
  svg.appendChild(caption);
  for (const [x, w, st] of g.off) {
    svg.appendChild(svgEl('rect', { class: 'chart-off off-' + st, x, y: 0, width: w, height }));
  }
  if (g.band) svg.appendChild(svgEl('path', { class: 'chart-band', d: g.band }));
  if (g.line) svg.appendChild(svgEl('path', { class: 'chart-line', d: g.line, 'vector-effect': 'non-scaling-stroke' }));
  return svg;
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

  tr.appendChild(el('td', 'name', String(rule.name ?? '')));

  const route = el('td', 'route');
  route.appendChild(el('div', 'src', String(rule.source ?? '')));
  route.appendChild(el('div', 'dst', '\u2192 ' + String(rule.target ?? '')));
  tr.appendChild(route);

  const cell = el('td', 'state');
  const head = el('div', 'state-head');
  head.appendChild(el('span', 'dot'));
  const label = STATES.includes(status.state) || !status.state ? t('state.' + st) : String(status.state);
  head.appendChild(el('span', 'state-label', label));
  cell.appendChild(head);
  cell.appendChild(el('div', 'state-note', stateNote(status, nowMs)));
  cell.appendChild(chartSvg(state.sparks.get(id) || [], 24, 'spark', t('history.sparkTitle')));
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

function drawRules(rules) {
  state.lastRules = rules;
  const ids = new Set(rules.map((r) => String(r.id ?? '')));
  for (const id of [...state.pendingDeletes]) if (!ids.has(id)) state.pendingDeletes.delete(id);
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
  state.sparks.set(id, slatePoints(data));
  const cell = [...document.querySelectorAll('#rules-body tr')].find((tr) => tr.dataset.id === id);
  const old = cell && cell.querySelector('svg.spark');
  if (old) old.replaceWith(chartSvg(state.sparks.get(id), 24, 'spark', t('history.sparkTitle')));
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
  if (history) loadHistory();
}

function chooseWindow(w) {
  state.historyWindow = HISTORY_WINDOWS.includes(w) ? w : '1h';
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
  const points = slatePoints(data);
  const events = Array.isArray(data.events) ? data.events : [];
  const now = Date.now();
  const chart = chartSvg(points, 100, 'chart', t('history.title'));
  $('history-chart').replaceChildren(chart);
  const peak = chartGeometry(points, 100).peak;
  setText('history-peak', peak > 0 ? t('history.peak', { value: peak }) : t('history.noBitrate'));
  setText('history-from', clockText(Date.parse(data.start), now));
  setText('history-to', t('history.now'));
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
  selectValue(f.transport, rule ? rule.transport : 'tcp', 'tcp');
  selectValue(f.audio, rule ? rule.audio : 'auto', 'auto');
  f.transcode_hevc.checked = !!(rule && rule.transcode_hevc);
  f.on_demand.checked = !!(rule && rule.on_demand);
  f.silent_audio.checked = !!(rule && rule.silent_audio);
  f.slate.checked = !!(rule && rule.slate);
  setText('rule-error', '');
  $('rule-dialog').showModal();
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
  setText('settings-error', '');
  $('settings-dialog').showModal();
}

async function saveSettings(form) {
  const f = form.elements;
  const body = { bind: f.bind.value, port: Number(f.port.value), lang: f.lang.value };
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
  $('nav-password').addEventListener('click', openPasswordDialog);
  $('nav-logout').addEventListener('click', logout);
  $('add-rule').addEventListener('click', () => openRuleEditor(null));
  $('view-log').addEventListener('click', () => showLogView('log'));
  $('view-history').addEventListener('click', () => showLogView('history'));
  for (const b of document.querySelectorAll('#history-windows button')) {
    b.addEventListener('click', () => chooseWindow(b.dataset.window));
  }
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
