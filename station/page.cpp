// The page's three assets. The script builds every element with
// textContent, never markup from data: a device name, USB string or message
// holding "<script>" shows as those characters.
#include <cstring>
#include <string>

#include "web.h"

namespace station {

namespace {

const char INDEX_HTML[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>cardstation</title>
<link rel="stylesheet" href="/station.css">
<script src="/station.js" defer></script>
</head>
<body>
<header>
  <h1>cardstation</h1>
  <span id="who"></span>
  <nav><button id="show-ports" class="tab on">Ports</button><button id="show-history" class="tab">History</button></nav>
  <span id="link" class="link">connecting</span>
</header>
<section id="ports-view">
  <div class="bar"><button id="start-all">Start all</button><span id="message"></span></div>
  <div id="firmware"></div>
  <div id="tiles"></div>
</section>
<section id="history-view" hidden>
  <div class="bar"><label>Lot <input id="h-lot" size="12"></label>
  <label>Since <input id="h-since" size="12" placeholder="YYYY-MM-DD"></label>
  <button id="h-go">Show</button></div>
  <div id="h-total"></div>
  <svg id="chart" width="900" height="260" viewBox="0 0 900 260"></svg>
  <div class="tables"><div id="h-port"></div><div id="h-lotday"></div><div id="h-fail"></div><div id="h-dur"></div></div>
  <div id="h-last"></div>
</section>
</body>
</html>
)HTML";

const char STATION_CSS[] = R"CSS(
body { font-family: sans-serif; margin: 0; background: #f4f4f4; color: #222; }
header { display: flex; align-items: center; gap: 1em; background: #234; color: #fff; padding: .4em 1em; }
header h1 { font-size: 1.2em; margin: 0; }
nav button.tab { background: #345; color: #fff; border: 0; padding: .3em .8em; }
nav button.tab.on { background: #68a; }
.link { margin-left: auto; font-size: .9em; }
.bar { padding: .5em 1em; display: flex; gap: 1em; align-items: center; }
#firmware { padding: 0 1em; font-size: .8em; color: #555; font-family: monospace; }
#tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(260px, 1fr)); gap: .6em; padding: 1em; }
.tile { background: #fff; border: 2px solid #ccc; border-radius: 6px; padding: .5em; }
.tile .dev { font-weight: bold; word-break: break-all; }
.tile .byid, .tile .usb { font-size: .75em; color: #666; word-break: break-all; }
.tile .state { font-size: 1.2em; margin: .3em 0; }
.tile .reason { font-size: .85em; word-break: break-word; }
.tile .paths { font-size: .7em; color: #777; word-break: break-all; }
.tile.passed { border-color: #2a2; background: #efe; }
.tile.failed { border-color: #c22; background: #fee; }
.tile.stopped { border-color: #c80; background: #ffe8cc; }
.tile.gone { opacity: .5; }
.tile.running { border-color: #36c; }
.progress { height: 10px; background: #ddd; border-radius: 4px; overflow: hidden; }
.progress div { height: 100%; background: #36c; width: 0; }
.controls { display: flex; gap: .4em; margin-top: .4em; }
.controls input { flex: 1; min-width: 0; }
table { border-collapse: collapse; margin: .5em 1em; font-size: .85em; }
td, th { border: 1px solid #ccc; padding: .15em .5em; text-align: left; }
.tables { display: flex; flex-wrap: wrap; }
#chart { background: #fff; margin: .5em 1em; border: 1px solid #ccc; }
)CSS";

const char STATION_JS[] = R"JS('use strict';
// The station's page: state over server-sent events, actions by POST with
// the token. Every text goes in through textContent.
(function () {
  const hash = new URLSearchParams(location.hash.slice(1));
  if (hash.get('token')) { sessionStorage.setItem('token', hash.get('token')); history.replaceState(null, '', location.pathname); }
  const token = sessionStorage.getItem('token') || '';
  const auth = token ? { 'Authorization': 'Bearer ' + token } : {};
  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined) e.textContent = String(text); return e; };
  const words = { idle: 'idle', starting: 'starting', waiting: 'waiting for the card', loading: 'loading',
    erasing: 'erasing', programming: 'programming', checking: 'checking', rebooting: 'rebooting',
    stopping: 'stopping', passed: 'passed', failed: 'failed', stopped: 'stopped', gone: 'gone' };
  const tiles = new Map();
  const serialTyped = new Map();

  function post(path, body) {
    return fetch(path, { method: 'POST', headers: Object.assign({ 'Content-Type': 'application/json' }, auth), body: JSON.stringify(body) })
      .then((r) => r.json().then((j) => { $('message').textContent = r.ok ? '' : (j.error || r.statusText); }))
      .catch((e) => { $('message').textContent = String(e); });
  }

  function tile(p) {
    let t = tiles.get(p.index);
    if (t) return t;
    t = { root: el('div', 'tile') };
    t.root.id = 'port-' + p.index;
    t.dev = el('div', 'dev'); t.byid = el('div', 'byid'); t.usb = el('div', 'usb');
    t.state = el('div', 'state'); t.bar = el('div', 'progress'); t.fill = el('div'); t.bar.appendChild(t.fill);
    t.elapsed = el('div', 'elapsed'); t.reason = el('div', 'reason'); t.paths = el('div', 'paths');
    const c = el('div', 'controls');
    t.serial = el('input'); t.serial.placeholder = 'serial'; t.serial.maxLength = 64;
    t.serial.addEventListener('input', () => serialTyped.set(p.index, t.serial.value));
    t.start = el('button', 'start', 'Start'); t.stop = el('button', 'stop', 'Stop');
    t.start.addEventListener('click', () => post('/api/start', { port: p.index, serial: t.serial.value }));
    t.stop.addEventListener('click', () => post('/api/stop', { port: p.index }));
    t.serial.addEventListener('keydown', (e) => { if (e.key === 'Enter') t.start.click(); });
    c.append(t.serial, t.start, t.stop);
    t.root.append(t.dev, t.byid, t.usb, t.state, t.bar, t.elapsed, t.reason, t.paths, c);
    $('tiles').appendChild(t.root);
    tiles.set(p.index, t);
    return t;
  }

  function show(p) {
    const t = tile(p);
    t.root.className = 'tile ' + p.state + (p.running ? ' running' : '');
    t.root.dataset.state = p.state;
    t.dev.textContent = p.device;
    t.byid.textContent = p.by_id && p.by_id !== p.device ? p.by_id : '';
    t.usb.textContent = [p.usb_id, p.manufacturer, p.product, p.usb_serial].filter(Boolean).join(' ');
    const pct = p.percent === null ? null : p.percent;
    t.state.textContent = (words[p.state] || p.state) + (pct !== null && p.running ? ' ' + pct + ' %' : '');
    t.fill.style.width = (pct === null ? 0 : pct) + '%';
    t.bar.hidden = !p.running;
    t.elapsed.textContent = p.elapsed_s ? p.elapsed_s.toFixed(1) + ' s' + (p.serial ? ' \u00b7 serial ' + p.serial : '') : '';
    t.reason.textContent = p.reason || (p.warnings.length ? p.warnings[p.warnings.length - 1] : '');
    t.paths.textContent = p.state === 'failed' ? 'log ' + p.log + ' \u00b7 trace ' + p.trace : '';
    t.start.disabled = p.running || !p.present;
    t.stop.disabled = !p.running;
  }

  function render(s) {
    $('who').textContent = 'station ' + s.station + (s.lot ? ' \u00b7 lot ' + s.lot : '') + (s.operator ? ' \u00b7 ' + s.operator : '');
    const fw = $('firmware'); fw.textContent = '';
    s.firmware.forEach((f) => fw.appendChild(el('div', '', f.type + ' ' + f.path + ' sha256 ' + f.sha256)));
    s.ports.forEach(show);
  }

  $('start-all').addEventListener('click', () => {
    const serials = {};
    serialTyped.forEach((v, k) => { if (v) serials[k] = v; });
    post('/api/start-all', { serials: serials });
  });

  function connect() {
    const es = new EventSource('/api/events' + (token ? '?token=' + encodeURIComponent(token) : ''));
    es.addEventListener('state', (e) => { $('link').textContent = 'live'; render(JSON.parse(e.data)); });
    es.onerror = () => { $('link').textContent = 'reconnecting'; };
  }

  // ---- History ----
  function table(title, head, rows) {
    const box = el('div');
    box.appendChild(el('h3', '', title));
    const t = el('table'); const hr = el('tr');
    head.forEach((h) => hr.appendChild(el('th', '', h))); t.appendChild(hr);
    rows.forEach((r) => { const tr = el('tr'); r.forEach((v) => tr.appendChild(el('td', '', v === null ? '' : v))); t.appendChild(tr); });
    box.appendChild(t);
    return box;
  }
  const yieldRows = (rows) => rows.map((r) => [r.key === null ? '(none)' : r.key, r.runs, r.passed, r.failed, r.stopped, (r.runs ? (100 * r.passed / r.runs).toFixed(1) : '0.0') + ' %']);
  const yhead = ['', 'runs', 'passed', 'failed', 'stopped', 'yield'];

  function svg(tag, attrs, text) {
    const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
    Object.keys(attrs).forEach((k) => e.setAttribute(k, attrs[k]));
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Durations as dots (green passed, red failed, orange stopped) and the
  // yield of the last 20 runs as a line, over the runs in order.
  function chart(series) {
    const c = $('chart'); while (c.firstChild) c.removeChild(c.firstChild);
    const W = 900, H = 260, L = 50, R = 50, T = 20, B = 30;
    c.appendChild(svg('rect', { x: L, y: T, width: W - L - R, height: H - T - B, fill: 'none', stroke: '#999' }));
    if (!series.length) { c.appendChild(svg('text', { x: W / 2, y: H / 2, 'text-anchor': 'middle' }, 'no runs')); return; }
    const maxD = Math.max(1, ...series.map((s) => s.duration_s || 0));
    const x = (i) => L + (series.length === 1 ? 0.5 : i / (series.length - 1)) * (W - L - R);
    const yd = (d) => H - B - (d / maxD) * (H - T - B);
    const yy = (f) => H - B - f * (H - T - B);
    const colour = { passed: '#2a2', failed: '#c22', stopped: '#c80' };
    let path = ''; let win = [];
    series.forEach((s, i) => {
      c.appendChild(svg('circle', { cx: x(i), cy: yd(s.duration_s || 0), r: 3, fill: colour[s.outcome] || '#888' }));
      win.push(s.outcome === 'passed' ? 1 : 0); if (win.length > 20) win.shift();
      path += (i ? 'L' : 'M') + x(i).toFixed(1) + ' ' + yy(win.reduce((a, b) => a + b, 0) / win.length).toFixed(1);
    });
    c.appendChild(svg('path', { d: path, fill: 'none', stroke: '#36c', 'stroke-width': 2 }));
    c.appendChild(svg('text', { x: 5, y: T + 10, 'font-size': 11 }, maxD.toFixed(0) + ' s'));
    c.appendChild(svg('text', { x: W - R + 5, y: T + 10, 'font-size': 11, fill: '#36c' }, '100 %'));
    c.appendChild(svg('text', { x: W - R + 5, y: H - B, 'font-size': 11, fill: '#36c' }, '0 %'));
    c.appendChild(svg('text', { x: L, y: H - 8, 'font-size': 11 }, 'runs in order: dots duration, line yield of the last 20'));
  }

  function history() {
    const q = new URLSearchParams();
    if ($('h-lot').value) q.set('lot', $('h-lot').value);
    if ($('h-since').value) q.set('since', $('h-since').value);
    fetch('/api/history?' + q.toString(), { headers: auth }).then((r) => r.json()).then((h) => {
      if (h.error) { $('h-total').textContent = h.error; return; }
      $('h-total').textContent = 'Yield ' + h.passed + ' of ' + h.runs + ': ' + h.passed + ' passed, ' + h.failed + ' failed, ' + h.stopped + ' stopped';
      chart(h.series);
      const put = (id, box) => { $(id).textContent = ''; $(id).appendChild(box); };
      put('h-port', table('Yield per port', yhead, yieldRows(h.by_port)));
      const ld = el('div'); ld.append(table('Yield per lot', yhead, yieldRows(h.by_lot)), table('Yield per day', yhead, yieldRows(h.by_day)));
      put('h-lotday', ld);
      put('h-fail', table('Failures by class and phase', ['class', 'phase', 'runs'], h.failures.map((f) => [f['class'], f.phase, f.runs])));
      put('h-dur', table('Median duration of passed runs', ['port', 'lot', 'runs', 'median s'], h.durations.map((d) => [d.port, d.lot, d.runs, d.median_s.toFixed(1)])));
      put('h-last', table('Last runs', ['#', 'start', 'port', 'lot', 'serial', 'outcome', 'class', 'phase', 'message', 's'],
        h.last.map((r) => [r.id, r.start, r.port, r.lot, r.serial, r.outcome, r['class'], r.phase, r.message, r.duration_s === null ? '' : r.duration_s.toFixed(1)])));
    });
  }

  function view(historyOn) {
    $('ports-view').hidden = historyOn; $('history-view').hidden = !historyOn;
    $('show-ports').classList.toggle('on', !historyOn); $('show-history').classList.toggle('on', historyOn);
    if (historyOn) history();
  }
  $('show-ports').addEventListener('click', () => view(false));
  $('show-history').addEventListener('click', () => view(true));
  $('h-go').addEventListener('click', history);
  if (location.pathname === '/history') view(true);
  connect();
})();
)JS";

struct Asset {
    const char* path;
    const char* type;
    const char* body;
};
const Asset ASSETS[] = {
    {"/", "text/html; charset=utf-8", INDEX_HTML},
    {"/station.js", "text/javascript; charset=utf-8", STATION_JS},
    {"/station.css", "text/css; charset=utf-8", STATION_CSS},
};

}  // namespace

const char* page_asset(const std::string& path, const char** type) {
    for (const Asset& a : ASSETS)
        if (path == a.path) {
            *type = a.type;
            return a.body;
        }
    return nullptr;
}

}  // namespace station
