// The report for programs: JSON and CSV, beside the one-line text of
// results/report.h, whose names would be ambiguous to a program (a name may
// hold "=", "/" or ", ").
#pragma once

#include <string>

#include "results/report.h"

// A JSON array, in report order, of objects
// {"station": name, "min": m, "mean": m, "max": m, "count": n, "sum": s}
// and a newline. min, mean and max are the report's values; count the rows;
// sum the exact sum of the temperatures in degrees, with one decimal. Names
// are decoded as the report decodes them (U+FFFD for bytes that are not
// UTF-8) and escaped as JSON strings.
std::string format_json(const TotalsMap& totals);

// CSV after RFC 4180: the header station,min,mean,max,count,sum, then a
// record per station in report order, each line ending with CR LF; a name
// that holds a comma, a double quote, a carriage return or a newline is
// quoted, its quotes doubled.
std::string format_csv(const TotalsMap& totals);
