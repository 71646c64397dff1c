// Compares a peer's report with veltrano's, entry by entry, whatever their
// order: the same stations, and each minimum, mean and maximum equal or at
// most 0.1 apart (a peer may round differently). Prints one line; exits 1
// when the reports disagree.
//   node check.js REFERENCE REPORT [LABEL]
"use strict";
const fs = require("fs");

// "{name=min/mean/max, ...}" -> Map(name -> [min, mean, max] in tenths).
// A name is whatever lies between the end of the previous entry and the
// next "=number/number/number" that ends an entry.
function parseReport(text, file) {
  const body = text.replace(/\n$/, "");
  if (!body.startsWith("{") || !body.endsWith("}")) throw new Error(`${file}: not a report line`);
  const inner = body.slice(1, -1);
  const entry = /=(-?\d+\.\d)\/(-?\d+\.\d)\/(-?\d+\.\d)(?=, |$)/g;
  const stations = new Map();
  let start = 0;
  for (const m of inner.matchAll(entry)) {
    const name = inner.slice(start, m.index);
    if (stations.has(name)) throw new Error(`${file}: station ${JSON.stringify(name)} twice`);
    stations.set(name, m.slice(1, 4).map((v) => Math.round(Number(v) * 10)));
    start = m.index + m[0].length + 2;
  }
  if (start < inner.length) throw new Error(`${file}: cannot read the report past byte ${start}`);
  return stations;
}

function compare(reference, report) {
  const problems = [];
  let offByOne = 0;
  for (const [name, want] of reference) {
    const got = report.get(name);
    if (!got) {
      problems.push(`missing ${JSON.stringify(name)}`);
      continue;
    }
    for (let i = 0; i < 3; i++) {
      const d = Math.abs(got[i] - want[i]);
      if (d === 1) offByOne++;
      if (d > 1) problems.push(`${JSON.stringify(name)}: ${got.join("/")} instead of ${want.join("/")} (tenths)`);
    }
  }
  for (const name of report.keys()) {
    if (!reference.has(name)) problems.push(`extra ${JSON.stringify(name)}`);
  }
  return { problems, offByOne };
}

function main() {
  const [refFile, reportFile, label = reportFile] = process.argv.slice(2);
  const reference = parseReport(fs.readFileSync(refFile, "utf8"), refFile);
  const report = parseReport(fs.readFileSync(reportFile, "utf8"), reportFile);
  const { problems, offByOne } = compare(reference, report);
  if (problems.length > 0) {
    console.log(`${label}: DISAGREES with veltrano (${problems.length} problems), first: ${problems.slice(0, 3).join("; ")}`);
    process.exit(1);
  }
  const values = 3 * reference.size;
  const detail = offByOne === 0 ? "all values equal" : `${values - offByOne} of ${values} values equal, ${offByOne} differ by 0.1 (rounding)`;
  console.log(`${label}: agrees with veltrano (${reference.size} stations, ${detail})`);
}

try {
  main();
} catch (e) {
  console.log(`check: ${e.message}`);
  process.exit(1);
}
