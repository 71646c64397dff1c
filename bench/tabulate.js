// Turns the results of bench/compare.sh into the Markdown report and the
// chart's data file.
//   node tabulate.js RESULTS.tsv META.tsv OUT.md OUT.dat
// RESULTS.tsv: input index, page-cache state, rows, stations, file bytes,
// tool, hyperfine JSON, peak RSS in KiB, check line. META.tsv: key, value;
// "page cache" lists the states timed, and "huge pages INDEX STATE" holds
// FileHugePages in KiB before the copy, after it and after the last tool,
// then the percentage of the copy mapped with 2 MiB page-table entries after
// the copy and after the last tool.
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

// The peers of goal 1, the fastest tools a user might pick instead; the
// naive program and awk are there to show the scale.
const PEERS = ["DuckDB", "Polars"];
const FLOORS = ["mapped floor", "read floor"];
const GOAL_PEER = 5.0;
// How compare.sh lays each input down (its --page-cache states).
const STATES = {
  large: { folios: "2 MiB folios", how: "copied with 2 MiB writes, as a cold read of the file would leave it" },
  small: { folios: "small folios", how: "copied with 64 KiB writes, as a file written in small pieces is" },
};

// One section per input and page-cache state, in the order they were timed.
const sections = new Map();
const group = (n) => Number(n).toLocaleString("en-US");
const size = (bytes) => (bytes >= 1e9 ? `${(bytes / 1e9).toFixed(2)} GB` : `${Math.round(bytes / 1e6)} MB`);
for (const [index, state, rows, stations, bytes, tool, json, rssKiB, check] of tsv(resultsFile)) {
  const r = JSON.parse(fs.readFileSync(json, "utf8")).results[0];
  const key = `${index} ${state}`;
  if (!sections.has(key)) {
    sections.set(key, {
      label: `${group(rows)} rows, ${group(stations)} stations (${size(Number(bytes))}), page cache in ${STATES[state].folios}`,
      state,
      huge: (meta[`huge pages ${key}`] ?? "").split(" ").map(Number),
      rows: [],
    });
  }
  sections.get(key).rows.push({ tool, median: r.median, min: r.min, max: r.max, runs: r.times.length, rssKiB: Number(rssKiB), check });
}
const inputs = [...sections.values()];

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
  `- Warm page cache in a known state: right before its tools run, each input is copied with \`dd\` and flushed to disk, ` +
    `so that the page cache holds the copy in the folios its writes made: ` +
    meta["page cache"]
      .split(" ")
      .map((state) => `${STATES[state].folios} (${STATES[state].how})`)
      .join("; ") +
    `. Every tool's checking run reads it once more before it is timed. ` +
    `Under each table: how much of the copy a mapping gets in 2 MiB page-table entries (the kernel uses them for 2 MiB folios), ` +
    `right after the copy and after the last tool, and FileHugePages of /proc/meminfo, which counts the huge pages of every file on the machine.`,
);
md.push(`- Wall-clock seconds from hyperfine: ${meta.runs}; the median, and the fastest and slowest run.`);
md.push("");
md.push("## Our goals", "");
md.push(
  `1. veltrano is at least ${GOAL_PEER}× faster than the fastest peer: DuckDB and Polars, the fastest of the tools a user might pick instead.`,
);
md.push(
  "2. veltrano comes as close to the floor as it can. The floor is the faster of the two floors (see the end of this page): it reads every byte and does nothing else, " +
    "so no tool that reads every byte can beat it, and veltrano's distance from it is what is left to win.",
);
md.push("");

for (const input of inputs) {
  const by = Object.fromEntries(input.rows.map((r) => [r.tool, r]));
  const v = by.veltrano.median;
  const floor = FLOORS.map((name) => by[name]).sort((a, b) => a.median - b.median)[0];
  const other = FLOORS.map((name) => by[name]).find((r) => r !== floor);
  const f = floor.median;
  const [before, laid, after, shareLaid, shareAfter] = input.huge;
  md.push(`## ${input.label}`, "");
  md.push(
    `Page cache: ${STATES[input.state].folios}, ${STATES[input.state].how}. ` +
      `A mapping of the copy (the mapped floor's) got ${shareLaid}% of it in 2 MiB page-table entries right after the copy, ${shareAfter}% after the last tool. ` +
      `FileHugePages (all files of the machine): ${mib(before)} MiB before the copy, ${mib(laid)} MiB after it, ${mib(after)} MiB after the last tool.`,
    "",
  );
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
    `- Goal 1, at least ${GOAL_PEER}× faster than the fastest peer: ${best.tool}, the faster of the two here, takes ${ratio(best.median / v)} veltrano's time: ${verdict(best.median / v >= GOAL_PEER)}.`,
  );
  md.push(
    `- Goal 2, as close to the floor as possible: the floor here is the ${floor.tool} (${secs(f)} s; the ${other.tool} ${secs(other.median)} s), ` +
      `and veltrano takes ${ratio(v / f)} its time.`,
  );
  md.push("- Every report checked against veltrano's before timing:");
  for (const r of input.rows) md.push(`  - ${r.check}`);
  md.push("");
}

md.push("## How to read this", "");
md.push(
  "- The two floors read every byte once on every processor, claiming 2 MiB pieces in turn, and count the newlines with the same code. " +
    "The mapped floor (`veltrano-floor`) maps the file as veltrano does; the read floor (`veltrano-read-floor`) preads each piece into one reused, " +
    "2 MiB-aligned buffer per thread (on a huge page where the kernel offers one). A tool may map the file or read it, so the faster of the two is the floor.",
);
md.push(
  "- The page-cache state matters to every tool that maps the file: a mapping of small folios costs a TLB miss per 4 KiB page, a mapping of 2 MiB folios far fewer. " +
    "A read copies through the kernel's own mapping of memory, so the read floor costs about the same in either state.",
);
md.push(
  "- Peak RSS is `/usr/bin/time -f %M` of the checking run. veltrano and the mapped floor map the file, so the page-cache pages they touch count in their RSS although no memory is allocated for them (Polars' figure grows with the file as well). The read floor holds one 2 MiB buffer per thread; the naive program and awk stream the file through small buffers.",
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
