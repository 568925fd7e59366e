/*
 * Keeps the whole status page in one compile-time string, so serving it needs no file on disk. In
 * the browser a loop awaits the summary request, then the request for the card lists' progress,
 * and sleeps ten seconds before starting again. Each summary answer is handed to one render pass
 * that empties and refills the tables, the state counts and the hourly chart, so no row survives
 * from an earlier answer. When the summary request fails, the last rendered tables stay and the
 * header says they were not updated. A failed list request changes nothing on the page.
 */
#pragma once
// The status page: static HTML and script, no outside resources. It reads
// /api/summary alone (with the token from the address's #token=... when one
// is set), one request at a time: the next is scheduled when one ends.

namespace vornd {

// The raw string ends at the first )html" so the page must not contain that sequence. Server
// values go in through textContent, never as markup. Ages are counted from the answer's now_ms,
// not the browser's clock: 5399 s reads "90 min ago", 5400 s "1 h 30 min ago". COLOURS also fixes
// the order of the count chips, and a state missing from it gets the waiting colour and no chip.
// Bars scale to the busiest hour: with a maximum of 40, 10 punches give 10 / 40 * 180 = 45 pixels,
// and a nonzero hour gets at least 2. Each abort timer runs until the body is read.
inline constexpr const char* kStatusPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>vornd</title>
<style>
:root{--fg:#1d2126;--muted:#5d6670;--line:#d7dce1;--head:#f3f5f7;
--answering:#2e7d32;--collecting:#1565c0;--waiting:#8a939b;--behind:#b86e00;--silent:#7b3fa0;
--failing:#c62828;--absent:#455a64;--down:#5d0b16}
*{box-sizing:border-box}
body{font:14px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:0;color:var(--fg);background:#fafbfc}
header{display:flex;align-items:baseline;gap:1em;padding:.8em 1.5em;background:#20262d;color:#fff}
header h1{font-size:1.25em;margin:0;letter-spacing:.03em}
header #updated{color:#c5ccd3;font-size:.9em;margin-left:auto}
header #updated.stale{color:#ffb74d}
main{padding:0 1.5em 2em}
#outage{display:none;margin:1em 0;padding:.7em 1em;border-left:6px solid var(--failing);background:#fdecea;font-weight:600}
#outage.on{display:block}
#counts{display:flex;flex-wrap:wrap;gap:.5em;margin:1em 0}
.chip{display:inline-block;padding:.15em .65em;border-radius:1em;color:#fff;font-size:.85em;font-weight:600;white-space:nowrap}
h2{font-size:1.05em;margin:1.4em 0 .5em;color:#2b3138}
table{border-collapse:collapse;width:100%;background:#fff;border:1px solid var(--line)}
th,td{padding:.35em .6em;text-align:left;border-bottom:1px solid var(--line);vertical-align:top}
th{background:var(--head);font-weight:600;font-size:.85em;color:var(--muted);white-space:nowrap}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
td.why{color:var(--muted);max-width:28em}
tr[data-state] td:first-child{border-left:5px solid var(--c,#ccc)}
tr.attention td{background:#fffaf2}
code,.mono{font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:.9em}
.ago{color:var(--muted);font-size:.85em}
.none{color:#9aa3ab}
#chart{display:block;background:#fff;border:1px solid var(--line);width:100%;max-width:960px;height:220px}
.legend{color:var(--muted);font-size:.85em;margin:.3em 0 0}
</style></head>
<body>
<header><h1>vornd</h1><span id="summary">loading...</span><span id="updated"></span></header>
<main>
<div id="outage" role="alert"></div>
<div id="counts"></div>
<h2>Terminals</h2>
<table id="terminals"><thead><tr><th>Line</th><th class="num">Terminal</th><th>State</th><th>Since</th><th>Why</th>
<th>Last contact</th><th>Last punch</th><th class="num">Today</th><th class="num">Backlog</th>
<th class="num">Latency</th><th class="num">Time-outs</th><th class="num">Possible losses</th><th>Last error</th>
</tr></thead><tbody></tbody></table>
<h2>Lines</h2>
<table id="lines"><thead><tr><th>Line</th><th>Device</th><th>State</th><th>Since</th><th>Why</th>
<th class="num">Latency</th><th class="num">Reply bound</th><th class="num">Exchanges</th><th class="num">Time-outs</th>
<th class="num">Records</th><th class="num">Possible losses</th></tr></thead><tbody></tbody></table>
<h2>Punches per hour, last 24 hours (by punch time)</h2>
<canvas id="chart" width="960" height="220"></canvas>
<p class="legend" id="chart-note"></p>
<h2>Latest punches</h2>
<table id="latest"><thead><tr><th>Punch time</th><th>Card</th><th>Direction</th><th>Line</th><th class="num">Terminal</th>
<th>Record</th><th>Collected</th></tr></thead><tbody></tbody></table>
<section id="lists-section" hidden>
<h2>Card lists on the terminals</h2>
<table id="lists"><thead><tr><th>Line</th><th class="num">Terminal</th><th>Kind</th><th>List</th><th>State</th>
<th class="num">Applied</th><th class="num">Version</th><th class="num">Pending</th><th>Last error</th></tr></thead>
<tbody></tbody></table>
</section>
</main>
<script>
"use strict";
const PERIOD_MS = 10000, TIMEOUT_MS = 20000;
const COLOURS = {"answering": "--answering", "collecting": "--collecting", "waiting": "--waiting", "behind": "--behind",
  "silent": "--silent", "failing": "--failing", "absent": "--absent", "line down": "--down"};
const ATTENTION = new Set(["behind", "silent", "failing", "absent", "line down"]);
const m = /token=([^&]+)/.exec(location.hash);
const headers = m ? {Authorization: "Bearer " + decodeURIComponent(m[1])} : {};
const colour = s => "var(" + (COLOURS[s] || "--waiting") + ")";
const pad = n => String(n).padStart(2, "0");
function clock(ms) {
  const d = new Date(ms), now = new Date();
  const t = pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
  return d.toDateString() === now.toDateString() ? t : d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + t;
}
function ago(ms, now) {
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 90) return s + " s ago";
  if (s < 5400) return Math.round(s / 60) + " min ago";
  if (s < 172800) return Math.floor(s / 3600) + " h " + Math.round(s % 3600 / 60) + " min ago";
  return Math.round(s / 86400) + " days ago";
}
// A stored punch time, "YYYY-MM-DDTHH:MM:SS" in the terminal's local time.
const punchText = p => p ? p.replace("T", " ") : null;
function cell(tr, content, cls) {
  const td = tr.insertCell();
  if (content === null || content === undefined || content === "") { td.textContent = "\u2014"; td.classList.add("none"); }
  else if (content instanceof Node) td.appendChild(content);
  else td.textContent = String(content);
  if (cls) td.classList.add(cls);
  return td;
}
function when(ms, now) {
  if (!ms) return null;
  const f = document.createDocumentFragment();
  f.append(clock(ms) + " ");
  const a = document.createElement("span"); a.className = "ago"; a.textContent = ago(ms, now); f.append(a);
  return f;
}
function chip(state) {
  const s = document.createElement("span"); s.className = "chip"; s.style.background = colour(state);
  s.textContent = state; return s;
}
function drawChart(hours) {
  const c = document.getElementById("chart"), g = c.getContext("2d");
  g.clearRect(0, 0, c.width, c.height);
  const note = document.getElementById("chart-note");
  if (!hours) { c.dataset.bars = "0"; c.dataset.punches = ""; note.textContent = "not available while the database is away"; return; }
  const max = Math.max(1, ...hours.map(h => h.punches)), left = 8, w = (c.width - left) / hours.length, base = c.height - 22;
  g.fillStyle = "#c9d0d6"; g.fillRect(left, base, c.width - left, 1);
  let drawn = 0, total = 0;
  g.font = "11px system-ui, sans-serif"; g.textAlign = "center";
  hours.forEach((h, i) => {
    total += h.punches;
    const x = left + i * w;
    if (i % 3 === 0 || i === hours.length - 1) { g.fillStyle = "#5d6670"; g.fillText(h.hour.slice(11) + "h", x + w / 2, c.height - 6); }
    if (!h.punches) return;
    const bh = Math.max(2, Math.round(h.punches / max * (base - 18)));
    g.fillStyle = "#3b7dd8"; g.fillRect(x + 3, base - bh, w - 6, bh);
    g.fillStyle = "#1d2126"; g.fillText(String(h.punches), x + w / 2, base - bh - 4);
    drawn++;
  });
  c.dataset.bars = String(drawn);
  c.dataset.punches = String(total);
  note.textContent = total + " punch(es) in the last 24 hours; records without a punch time count by their collection time.";
}
function render(s) {
  const now = s.now_ms;
  const outage = document.getElementById("outage");
  outage.className = s.database_error ? "on" : "";
  outage.textContent = s.database_error ? "The database is unreachable: " + s.database_error +
    ". Terminals are shown from memory; counts and punches come back with the database." : "";
  document.body.dataset.database = s.database_error ? "away" : "up";
  const counts = {};
  const tb = document.querySelector("#terminals tbody"); tb.replaceChildren();
  for (const t of s.terminals) {
    counts[t.state] = (counts[t.state] || 0) + 1;
    const tr = tb.insertRow();
    tr.dataset.line = t.line; tr.dataset.terminal = t.terminal; tr.dataset.state = t.state;
    tr.style.setProperty("--c", colour(t.state));
    if (ATTENTION.has(t.state)) tr.classList.add("attention");
    cell(tr, t.line); cell(tr, t.terminal, "num"); cell(tr, chip(t.state), "state");
    cell(tr, when(t.since_ms, now), "since"); cell(tr, t.reason, "why");
    cell(tr, t.last_contact_ms ? when(t.last_contact_ms, now) : "never", "contact");
    cell(tr, punchText(t.last_punch_at) || (t.last_record_ms ? clock(t.last_record_ms) + " (collected)" : null), "punch");
    cell(tr, t.records_today, "num");
    const b = cell(tr, t.backlog, "num"); b.classList.add("backlog");
    if (s.backlog_warning > 0 && t.backlog >= s.backlog_warning) b.style.color = "var(--behind)", b.style.fontWeight = "700";
    cell(tr, t.latency_ms === null ? null : t.latency_ms.toFixed(1) + " ms", "num");
    cell(tr, t.timeouts, "num"); cell(tr, t.possible_losses, "num"); cell(tr, t.last_error, "why");
  }
  const cs = document.getElementById("counts"); cs.replaceChildren();
  for (const st of Object.keys(COLOURS)) if (counts[st]) {
    const c = chip(st); c.textContent = counts[st] + " " + st; c.dataset.count = counts[st]; cs.appendChild(c);
  }
  const lb = document.querySelector("#lines tbody"); lb.replaceChildren();
  for (const l of s.lines) {
    const tr = lb.insertRow(); const state = l.up ? "answering" : "line down";
    tr.dataset.line = l.name; tr.dataset.state = l.up ? "up" : "down"; tr.style.setProperty("--c", colour(state));
    if (!l.up) tr.classList.add("attention");
    const lat = l.latency;
    cell(tr, l.name); cell(tr, l.device, "mono"); cell(tr, chip(l.up ? "up" : "down")).firstChild.style.background = colour(state);
    cell(tr, when(l.since_ms, now)); cell(tr, [l.up ? "" : l.error, l.store_problem].filter(Boolean).join("; "), "why");
    cell(tr, lat.samples ? lat.smoothed_ms.toFixed(1) + " \u00b1 " + lat.spread_ms.toFixed(1) + " ms" : "not learnt yet", "num");
    cell(tr, lat.reply_bound_ms ? lat.reply_bound_ms + " ms" : null, "num");
    cell(tr, l.exchanges, "num"); cell(tr, l.timeouts, "num"); cell(tr, l.records, "num"); cell(tr, l.possible_losses, "num");
  }
  drawChart(s.per_hour);
  const pb = document.querySelector("#latest tbody"); pb.replaceChildren();
  if (!s.latest) {
    const tr = pb.insertRow(); const td = cell(tr, "not available while the database is away"); td.colSpan = 7;
  } else {
    for (const r of s.latest) {
      const tr = pb.insertRow(); tr.dataset.line = r.line; tr.dataset.terminal = r.terminal;
      cell(tr, punchText(r.punch_at) || (r.decode_error ? "does not fit the layout" : null), "punch");
      cell(tr, r.card, "mono"); cell(tr, r.direction); cell(tr, r.line); cell(tr, r.terminal, "num");
      const code = document.createElement("code"); code.textContent = r.digits; cell(tr, code);
      cell(tr, clock(r.collected_ms));
    }
  }
  const attention = s.terminals.filter(t => ATTENTION.has(t.state)).length;
  document.getElementById("summary").textContent = s.terminals.length + " terminal(s) on " + s.lines.length +
    " line(s); " + (attention ? attention + " need attention" : "all answering");
}
async function refresh() {
  const upd = document.getElementById("updated");
  const ctl = new AbortController(), timer = setTimeout(() => ctl.abort(), TIMEOUT_MS);
  try {
    const r = await fetch("/api/summary", {headers, signal: ctl.signal, cache: "no-store"});
    if (!r.ok) throw new Error("/api/summary: HTTP " + r.status);
    render(await r.json());
    upd.textContent = "updated " + clock(Date.now()); upd.className = "";
    document.body.dataset.ready = "1";
  } catch (e) {
    upd.textContent = "not updated: " + (e.name === "AbortError" ? "no answer within " + TIMEOUT_MS / 1000 + " s" : e.message);
    upd.className = "stale";
  } finally {
    clearTimeout(timer);
  }
}
// Each terminal's progress with its lists; the section stays hidden while
// no terminal has one (or the request fails: the summary says why).
async function refreshLists() {
  const ctl = new AbortController(), timer = setTimeout(() => ctl.abort(), TIMEOUT_MS);
  try {
    const r = await fetch("/api/lists/progress", {headers, signal: ctl.signal, cache: "no-store"});
    if (!r.ok) return;
    const rows = await r.json();
    const body = document.querySelector("#lists tbody");
    body.replaceChildren();
    for (const p of rows) {
      const tr = document.createElement("tr");
      cell(tr, p.line); cell(tr, p.terminal, "num"); cell(tr, p.kind); cell(tr, p.list);
      cell(tr, p.state === "in_sync" ? "in sync" : p.state + (p.sending ? ", sending" : ""));
      cell(tr, p.applied, "num"); cell(tr, p.version, "num"); cell(tr, p.pending, "num"); cell(tr, p.last_error || "");
      body.appendChild(tr);
    }
    document.getElementById("lists-section").hidden = rows.length === 0;
  } catch (e) {
    // The summary's refresh reports an unreachable server.
  } finally {
    clearTimeout(timer);
  }
}
// One request at a time: the next is scheduled when this one has ended.
(async function loop() { await refresh(); await refreshLists(); setTimeout(loop, PERIOD_MS); })();
</script></body></html>
)html";

}  // namespace vornd
