// PEM scanning: finds the "-----BEGIN <type>-----" ... "-----END <type>-----" blocks of a
// text one at a time, with their header lines and their base64-decoded bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pf::trust {

struct PemBlock {
    std::string type;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order written
    std::string bytes;
};

// Returns the next well-formed block of `rest` and moves `rest` to just after its END
// line; returns nothing (leaving `rest` as it was) when the scan is over. A pass first
// finds the first line feed followed by "-----END ", then the last "-----BEGIN " before it,
// which must start the text or a line. A malformed block there (bad BEGIN or END line,
// header lines reaching the END line, a body that is not strict base64 once spaces and
// tabs are removed) is passed over by going on right after its BEGIN and header lines;
// when the block had lines between BEGIN and END, that finds the same END line with no
// BEGIN before it, and the scan is over.
std::optional<PemBlock> nextPemBlock(std::string_view& rest);

}  // namespace pf::trust
