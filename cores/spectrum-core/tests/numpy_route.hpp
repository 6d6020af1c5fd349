// Runs a short numpy script under /usr/bin/python3 as an independent route
// to the numbers under test. The script sees `x` (the input as a float32
// array) and must leave its answer in `y`; the answer comes back as floats.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace spectrum_core::reference {

inline std::vector<float> run_numpy(const std::string& script, std::span<const float> input) {
    char in_path[] = "/tmp/spectrum_numpy_in_XXXXXX";
    char out_path[] = "/tmp/spectrum_numpy_out_XXXXXX";
    const int in_fd = mkstemp(in_path);
    const int out_fd = mkstemp(out_path);
    if (in_fd < 0 || out_fd < 0) {
        return {};
    }
    close(in_fd);
    close(out_fd);
    {
        std::ofstream in(in_path, std::ios::binary);
        in.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size_bytes()));
    }
    const std::string program = "import sys, numpy as np\n"
                                "x = np.fromfile(sys.argv[1], dtype=np.float32)\n" +
                                script +
                                "\nnp.asarray(y, dtype=np.float32).tofile(sys.argv[2])\n";
    const std::string script_path = std::string(out_path) + ".py";
    {
        std::ofstream py(script_path);
        py << program;
    }
    const std::string command = "/usr/bin/python3 " + script_path + " " + in_path + " " + out_path;
    std::vector<float> output;
    if (std::system(command.c_str()) == 0) {
        std::ifstream out(out_path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        output.resize(bytes.size() / sizeof(float));
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(output.size() * sizeof(float)),
                  reinterpret_cast<char*>(output.data()));
    }
    std::remove(in_path);
    std::remove(out_path);
    std::remove(script_path.c_str());
    return output;
}

}  // namespace spectrum_core::reference
