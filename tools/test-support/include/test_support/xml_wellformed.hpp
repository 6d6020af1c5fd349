// Test helper: whether /usr/bin/xmllint accepts a document as well-formed
// XML (`xmllint --noout`), with its diagnostics.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

inline testing::AssertionResult xmllint_accepts(const std::string& document) {
    static int counter = 0;
    // The process id separates test programs running at once, the counter the calls within one.
    const std::string path = testing::TempDir() + "xml_wellformed_" + std::to_string(::getpid()) + "_" +
                             std::to_string(counter++) + ".xml";
    {
        // The inner block ends the stream's life, so the text is written out before xmllint opens
        // the file.
        std::ofstream file(path, std::ios::binary);
        file << document;
    }
    // Diagnostics go to stderr, so they are joined to the output the pipe reads.
    const std::string command = "/usr/bin/xmllint --noout '" + path + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return testing::AssertionFailure() << "cannot run xmllint";
    }
    char buffer[512];
    // Reads to the end before pclose waits for the command.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = ::pclose(pipe);
    std::remove(path.c_str());
    if (status != 0) {
        return testing::AssertionFailure() << "xmllint refused the document:\n" << output;
    }
    return testing::AssertionSuccess();
}

}  // namespace test_support
