// Turns the results of bench/compare.sh into the Markdown report and the
// chart's data file.
//   node tabulate.js RESULTS.tsv META.tsv OUT.md OUT.dat
// RESULTS.tsv: input index, rows, stations, file bytes, tool, hyperfine
// JSON, peak RSS in KiB, check line. META.tsv: key, value.
"use strict";
const fs = require("fs");

const [resultsFile, metaFile, mdFile, datFile] = process.argv.slice(2);
const tsv = (file) =>
  fs
    .readFileSync(file, "utf8")
    .split("\n")
    .filter((l) => l.length > 0)
    .map((l) => l.split("\t"));
const meta = Object.fromEntries(tsv(metaFile));

const PEERS = ["DuckDB", "Polars", "naive C++", "awk"];
const TARGET_FLOOR = 2.0;
const TARGET_PEER = 5.0;

const inputs = [];
const group = (n) => Number(n).toLocaleString("en-US");
const size = (bytes) => (bytes >= 1e9 ? `${(bytes / 1e9).toFixed(2)} GB` : `${Math.round(bytes / 1e6)} MB`);
for (const [index, rows, stations, bytes, tool, json, rssKiB, check] of tsv(resultsFile)) {
  const r = JSON.parse(fs.readFileSync(json, "utf8")).results[0];
  const i = Number(index);
  inputs[i] ??= { label: `${group(rows)} rows, ${group(stations)} stations (${size(Number(bytes))})`, rows: [] };
  inputs[i].rows.push({ tool, median: r.median, min: r.min, max: r.max, runs: r.times.length, rssKiB: Number(rssKiB), check });
}

const secs = (x) => (x < 10 ? x.toFixed(3) : x.toFixed(1));
const ratio = (x) => (x < 10 ? x.toFixed(2) : x.toFixed(1)) + "×";
const mib = (kib) => Math.round(kib / 1024).toLocaleString("en-US");
const verdict = (met) => (met ? "**met**" : "**not met**");

const md = [];
md.push("# veltrano beside the tools users would pick instead", "");
md.push(`Measured by \`${meta.command}\` on ${meta.date}.`, "");
md.push(`- Machine: ${meta.machine}`);
md.push(`- Compiler: ${meta.compiler}; flags: ${meta.flags}`);
md.push(`- Peers: ${meta.peers}`);
md.push(`- Load average (1, 5, 15 min): ${meta.load}`);
md.push(
  `- Warm page cache (each file is read once before its tools run, and every tool's checking run reads it again). ` +
    `Wall-clock seconds from hyperfine: ${meta.runs}; the median, and the fastest and slowest run.`,
);
md.push("");

for (const input of inputs) {
  const by = Object.fromEntries(input.rows.map((r) => [r.tool, r]));
  const v = by.veltrano.median;
  const f = by.floor.median;
  md.push(`## ${input.label}`, "");
  md.push("| tool | median (s) | fastest–slowest (s) | × veltrano | × floor | peak RSS (MiB) | runs |");
  md.push("|---|---:|---:|---:|---:|---:|---:|");
  for (const r of input.rows) {
    const name = r.tool.startsWith("veltrano") ? `**${r.tool}**` : r.tool;
    md.push(
      `| ${name} | ${secs(r.median)} | ${secs(r.min)}–${secs(r.max)} | ${ratio(r.median / v)} | ${ratio(r.median / f)} | ${mib(r.rssKiB)} | ${r.runs} |`,
    );
  }
  const peers = input.rows.filter((r) => PEERS.includes(r.tool)).sort((a, b) => a.median - b.median);
  const best = peers[0];
  md.push("");
  md.push(
    `- veltrano takes ${ratio(v / f)} the floor's time (target: at most ${TARGET_FLOOR.toFixed(1)}×): ${verdict(v / f <= TARGET_FLOOR)}.`,
  );
  md.push(
    `- The fastest peer, ${best.tool}, takes ${ratio(best.median / v)} veltrano's time (target: at least ${TARGET_PEER.toFixed(1)}×): ${verdict(best.median / v >= TARGET_PEER)}.`,
  );
  md.push("- Every report checked against veltrano's before timing:");
  for (const r of input.rows) md.push(`  - ${r.check}`);
  md.push("");
}

md.push("## How to read this", "");
md.push(
  "- The floor (`veltrano-floor`) maps the file like veltrano and counts its newlines on every processor: no tool that reads every byte can be faster.",
);
md.push(
  "- Peak RSS is `/usr/bin/time -f %M` of the checking run. veltrano and the floor map the file, so the page-cache pages they touch count in their RSS although no memory is allocated for them (Polars' figure grows with the file as well). The naive program and awk stream the file through small buffers.",
);
md.push(
  "- The targets were set for this 2-core machine, warm cache, 100 million rows: veltrano at most 2.0× the floor, and at least 5× faster than the fastest peer. They are measured, not tuned for.",
);
md.push(
  "- Rounding: a peer's value may differ from veltrano's by 0.1 where it rounds the mean (or a binary floating-point value) differently; the checker allows that and counts it, and fails on anything else (a missing or extra station, a larger difference).",
);
md.push("");
fs.writeFileSync(mdFile, md.join("\n"));

// Chart data: one line per tool, its median on each input (- when absent).
const tools = [...new Set(inputs.flatMap((input) => input.rows.map((r) => r.tool)))];
const lines = [`"tool" ${inputs.map((input) => JSON.stringify(input.label)).join(" ")}`];
for (const tool of tools) {
  const values = inputs.map((input) => input.rows.find((r) => r.tool === tool)?.median.toFixed(4) ?? "-");
  lines.push(`${JSON.stringify(tool)} ${values.join(" ")}`);
}
fs.writeFileSync(datFile, lines.join("\n") + "\n");
