// Runs the fuzz target once over each input file, for builds without libFuzzer. Takes files and
// folders (every regular file in a folder, in name order). A fault aborts the process.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

// Checks every argument and gathers all paths before the first run, so a bad argument ends with 2
// before the target has seen any input. Each file is then read whole into memory and passed to
// LLVMFuzzerTestOneInput in list order.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);

    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path path(argv[i]);
        std::error_code error;
        if (fs::is_directory(path, error)) {
            std::vector<fs::path> files;
            for (fs::directory_iterator it(path, error), end; !error && it != end;
                 it.increment(error)) {
                if (it->is_regular_file(error))
                    files.push_back(it->path());
            }
            // Set when the folder could not be opened or a step through it failed; a normal end
            // leaves it clear.
            if (error) {
                std::fprintf(stderr, "%s: %s\n", argv[i], error.message().c_str());
                return 2;
            }
            // Directory order is unspecified: sorting each folder by itself makes runs repeatable
            // and keeps the order of the arguments.
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(path, error)) {
            inputs.push_back(path);
        } else {
            std::fprintf(stderr, "%s: not a file or folder\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s FILE|FOLDER...: no inputs given\n", argv[0]);
        return 2;
    }

    for (const fs::path &input : inputs) {
        std::error_code error;
        const auto size = fs::file_size(input, error);
        // On failure file_size() returns the largest uintmax_t, which must not become the buffer
        // size.
        std::vector<char> bytes(error ? 0 : size_t(size));
        std::ifstream file(input, std::ios::binary);
        // A short read fails here too, but an empty file passes, as reading 0 bytes succeeds.
        if (error || !file.read(bytes.data(), std::streamsize(bytes.size()))) {
            std::fprintf(stderr, "%s: cannot be read\n", input.c_str());
            return 2;
        }
        std::printf("Running: %s (%zu bytes)\n", input.c_str(), bytes.size());
        // abort() need not flush stdio, so without this the name of the faulting input could be
        // lost.
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed without fault\n", inputs.size());
    return 0;
}
