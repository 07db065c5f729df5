#pragma once
// Reals of JSON texts read with simdjson's on-demand parser.
//
// simdjson 3.0 checks a number, but the double it gives for some long forms
// is far off ("0.95000000000000000000" reads as 0.0277,
// "0.50000000000000000000001" as 0.00009). Every on-demand reader of the
// stream's messages and of the records in the blocks takes its reals from
// here: simdjson checks the number, its own text gives the value.

#include <simdjson.h>

namespace orvane {

// The exact double of a JSON number, integer or not; one too small for a
// double reads as zero with its sign. simdjson's error for a value that is
// not a number or is beyond a double's range.
simdjson::error_code exact_double(simdjson::ondemand::value& value, double& out);

}  // namespace orvane
