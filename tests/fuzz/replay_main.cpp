// Runs the fuzz target without libFuzzer (any compiler): over the files and folders named on the
// command line, and over inputs from a seeded generator:
//   kestrom_fuzz_setup_replay [--random COUNT [SEED]] [FILE|DIR]...
#include "fuzz_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Returns 1 so that callers can add it to their input count.
std::size_t runFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // Stream-buffer iterators keep whitespace bytes; the extra parentheses stop this parsing as a
    // function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    kestromFuzzSetUp(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
            const unsigned long count = std::strtoul(argv[++i], nullptr, 10);
            unsigned long seed = 1;
            // The seed is optional, so only a leading digit marks one: "--random 100 corpus" keeps
            // seed 1 and leaves corpus as a path, while a file named 7f needs "./7f" here.
            if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
                seed = std::strtoul(argv[++i], nullptr, 10);
            }
            // The standard fixes this engine's output, so the same COUNT and SEED rebuild the same
            // inputs.
            std::mt19937_64 random(seed);
            std::vector<std::uint8_t> bytes;
            for (unsigned long n = 0; n < count; ++n) {
                // Lengths run from 0 to 511, so empty inputs occur too.
                bytes.resize(random() % 512);
                for (std::uint8_t& b : bytes) {
                    b = static_cast<std::uint8_t>(random());
                }
                kestromFuzzSetUp(bytes.data(), bytes.size());
                ++inputs;
            }
            continue;
        }
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            // Subfolders are not descended into.
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    inputs += runFile(entry.path());
                }
            }
        } else {
            inputs += runFile(path);
        }
    }
    // Reached only if no input aborted the process, as a fault does.
    std::printf("fuzz replay: %zu inputs, no fault\n", inputs);
    return 0;
}
