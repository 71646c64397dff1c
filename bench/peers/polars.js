// Polars' answer: a lazy CSV scan grouped by station, run by the streaming
// engine (faster here than the in-memory one, and far smaller), printed as
// veltrano's report line.
//   node polars.js [FILE]
"use strict";
const pl = require("nodejs-polars");
const { formatReport, inputPath } = require("./report.js");

const temperature = pl.col("temperature");
const df = pl
  .scanCSV(inputPath(), {
    sep: ";",
    hasHeader: false,
    schema: { station: pl.Utf8, temperature: pl.Float64 },
  })
  .groupBy("station")
  .agg(temperature.min().alias("min"), temperature.mean().alias("mean"), temperature.max().alias("max"))
  .collectSync({ engine: "streaming" });
process.stdout.write(formatReport(df.toRecords()));
