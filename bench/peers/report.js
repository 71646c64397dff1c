// The report line shared by the Node.js peers: "{name=min/mean/max, ...}",
// names in the order of their UTF-16 code units (JavaScript's own string
// order), every value rounded to tenths, halves upwards.
"use strict";

function tenths(x) {
  const t = Math.floor(x * 10 + 0.5);
  const m = Math.abs(t);
  return `${t < 0 ? "-" : ""}${Math.floor(m / 10)}.${m % 10}`;
}

// rows: [{ station, min, mean, max }] with numbers in degrees.
function formatReport(rows) {
  rows.sort((a, b) => (a.station < b.station ? -1 : a.station > b.station ? 1 : 0));
  const entries = rows.map((r) => `${r.station}=${tenths(r.min)}/${tenths(r.mean)}/${tenths(r.max)}`);
  return `{${entries.join(", ")}}\n`;
}

function inputPath() {
  return process.argv[2] ?? "measurements.txt";
}

module.exports = { formatReport, inputPath };
