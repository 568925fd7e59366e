#pragma once
// The status page: static HTML and script, no outside resources. It reads the
// JSON API (with the token from the address's #token=... when one is set).

namespace vornd {

inline constexpr const char* kStatusPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>vornd</title>
<style>
body{font-family:sans-serif;margin:1.5em;color:#222}
table{border-collapse:collapse;margin-bottom:1.5em}
th,td{border:1px solid #bbb;padding:.3em .7em;text-align:left}
th{background:#eee}
tr.silent td{background:#fdd}
tr.silent td.state{color:#b00;font-weight:bold}
td.state{color:#070}
code{font-size:.9em}
</style></head>
<body>
<h1>vornd</h1>
<p id="summary">loading...</p>
<h2>Lines</h2>
<table id="lines"><thead><tr><th>Line</th><th>Device</th><th>State</th><th>Latency</th>
<th>Reply bound</th></tr></thead><tbody></tbody></table>
<h2>Terminals</h2>
<table id="terminals"><thead><tr><th>Line</th><th>Terminal</th><th>State</th><th>Last contact</th>
<th>Records today</th><th>Time-outs</th><th>Errors</th><th>Last error</th></tr></thead><tbody></tbody></table>
<h2>Punches per hour (last 24 h)</h2>
<canvas id="chart" width="720" height="200"></canvas>
<h2>Latest punches</h2>
<table id="latest"><thead><tr><th>Collected</th><th>Line</th><th>Terminal</th><th>Record</th></tr></thead><tbody></tbody></table>
<script>
"use strict";
const m = /token=([^&]+)/.exec(location.hash);
const headers = m ? {Authorization: "Bearer " + decodeURIComponent(m[1])} : {};
const get = p => fetch(p, {headers}).then(r => { if (!r.ok) throw new Error(p + ": " + r.status); return r.json(); });
const when = ms => ms ? new Date(ms).toLocaleString() : "never";
function cell(tr, text, cls) { const td = tr.insertCell(); td.textContent = text; if (cls) td.className = cls; }
function drawChart(records) {
  const c = document.getElementById("chart"), g = c.getContext("2d");
  const now = Date.now(), hour = 3600000, bins = new Array(24).fill(0);
  for (const r of records) { const i = 23 - Math.floor((now - r.collected_ms) / hour); if (i >= 0 && i < 24) bins[i]++; }
  const max = Math.max(1, ...bins), w = c.width / 24, h = c.height - 20;
  g.clearRect(0, 0, c.width, c.height);
  g.fillStyle = "#999"; g.fillRect(0, h, c.width, 1);
  let drawn = 0;
  bins.forEach((n, i) => {
    if (!n) return;
    const bh = Math.max(2, Math.round(n / max * (h - 15)));
    g.fillStyle = "#3a7"; g.fillRect(i * w + 2, h - bh, w - 4, bh);
    g.fillStyle = "#222"; g.font = "10px sans-serif"; g.fillText(String(n), i * w + 4, h - bh - 3);
    drawn++;
  });
  g.fillStyle = "#555"; g.font = "10px sans-serif";
  for (let i = 0; i < 24; i += 3) g.fillText("-" + (23 - i) + "h", i * w + 2, c.height - 5);
  c.dataset.bars = String(drawn);
  c.dataset.punches = String(records.length);
}
async function refresh() {
  try {
    const [lines, terms, recs] = await Promise.all([get("/api/lines"), get("/api/terminals"), get("/api/records?from=" + Math.floor(Date.now() / 1000 - 86400))]);
    const lt = document.querySelector("#lines tbody"); lt.innerHTML = "";
    for (const l of lines) {
      const tr = lt.insertRow(); tr.dataset.line = l.name;
      const lat = l.latency;
      cell(tr, l.name); cell(tr, l.device); cell(tr, l.up ? "up" : "down", "state");
      cell(tr, lat.samples ? lat.smoothed_ms.toFixed(1) + " ms \u00b1 " + lat.spread_ms.toFixed(1) : "not learnt yet", "latency");
      cell(tr, lat.reply_bound_ms ? lat.reply_bound_ms + " ms" : "");
    }
    const tb = document.querySelector("#terminals tbody"); tb.innerHTML = "";
    let silent = 0;
    for (const t of terms) {
      const tr = tb.insertRow(); tr.className = t.silent ? "silent" : "ok";
      tr.dataset.line = t.line; tr.dataset.terminal = t.terminal;
      if (t.silent) silent++;
      cell(tr, t.line); cell(tr, t.terminal); cell(tr, !t.line_up ? "line down" : t.silent ? "silent" : "answering", "state");
      cell(tr, when(t.last_contact_ms)); cell(tr, t.records_today); cell(tr, t.timeouts); cell(tr, t.errors); cell(tr, t.last_error);
    }
    const lb = document.querySelector("#latest tbody"); lb.innerHTML = "";
    for (const r of recs.slice(-20).reverse()) {
      const tr = lb.insertRow(); cell(tr, when(r.collected_ms)); cell(tr, r.line); cell(tr, r.terminal);
      const td = tr.insertCell(); const code = document.createElement("code"); code.textContent = r.digits; td.appendChild(code);
    }
    drawChart(recs);
    document.getElementById("summary").textContent =
      terms.length + " terminal(s), " + silent + " silent, " + recs.length + " punch(es) in the last 24 h; updated " + new Date().toLocaleTimeString();
    document.body.dataset.ready = "1";
  } catch (e) {
    document.getElementById("summary").textContent = "error: " + e.message;
  }
}
refresh(); setInterval(refresh, 10000);
</script></body></html>
)html";

}  // namespace vornd
