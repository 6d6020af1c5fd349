// Reads a content stream's text back into operations (the operator and
// its operands as written), for tests that look at what a drawing call
// wrote.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace engrave_core::testing_support {

struct ContentOp {
    std::string op;
    std::vector<std::string> operands;
    double number(std::size_t i) const { return std::stod(operands.at(i)); }
};

// One operation per line: the last word is the operator.
inline std::vector<ContentOp> parse_content(std::string_view text) {
    std::vector<ContentOp> ops;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> parts;
        for (std::string word; words >> word;) parts.push_back(word);
        if (parts.empty()) continue;
        ContentOp op{parts.back(), {parts.begin(), parts.end() - 1}};
        ops.push_back(std::move(op));
    }
    return ops;
}

}  // namespace engrave_core::testing_support
