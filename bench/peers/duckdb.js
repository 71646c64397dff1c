// DuckDB's answer: read_csv and GROUP BY, printed as veltrano's report line.
//   node duckdb.js [FILE]
"use strict";
const { DuckDBInstance } = require("@duckdb/node-api");
const { formatReport, inputPath } = require("./report.js");

async function main() {
  const path = inputPath().replaceAll("'", "''");
  const db = await DuckDBInstance.create(":memory:");
  const connection = await db.connect();
  const reader = await connection.runAndReadAll(`
    SELECT station,
           min(temperature)::DOUBLE AS min,
           avg(temperature)::DOUBLE AS mean,
           max(temperature)::DOUBLE AS max
    FROM read_csv('${path}', delim = ';', header = false, quote = '', escape = '',
                  columns = {'station': 'VARCHAR', 'temperature': 'DECIMAL(3,1)'})
    GROUP BY station`);
  process.stdout.write(formatReport(reader.getRowObjectsJS()));
}

main().catch((e) => {
  console.error(`duckdb.js: ${e.message}`);
  process.exit(1);
});
