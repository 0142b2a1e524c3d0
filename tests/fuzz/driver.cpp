// A small mutation driver for fuzz targets that export LLVMFuzzerTestOneInput, so the same targets
// run under GCC in CI for a few seconds and under libFuzzer when built with clang.
//   <target> [--seconds N] [--corpus DIR] [--seed S] [file...]
// Files given on the command line are run once each (to replay a crash).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Feeds inputs to the one target function linked in, either replaying given files or mutating a
// corpus until a time budget runs out. Every mutated input starts as a copy of a corpus entry, and
// nothing is added to the corpus once fuzzing starts. The target's return value is ignored, so a
// failure shows only by ending the process before the closing line is printed. A single generator
// makes all the random choices, so the seed and the corpus order fix the sequence of inputs, while
// the clock decides how far it gets.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

Input read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Applies one to four random edits in place, each working on the result of the one before.
void mutate(Input& in, std::mt19937_64& rng, const std::vector<Input>& corpus) {
    const int ops = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < ops; ++k) {
        const auto pick = rng() % 7;
        // Cases 0, 1, 3 and 4 take a remainder by the size, which must not be zero. Inserting and
        // splicing work on empty input; any other pick adds one random byte instead.
        if (in.empty() && pick != 2 && pick != 6) {
            in.push_back(static_cast<std::uint8_t>(rng()));
            continue;
        }
        switch (pick) {
            case 0: in[rng() % in.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            case 1: in[rng() % in.size()] = static_cast<std::uint8_t>(rng()); break;
            case 2: {  // insert a byte, often a JSON-ish one
                static const char kInteresting[] = "{}[]\":,0123456789-.eE tfn\\u";
                // The - 1 keeps the string's terminating NUL out of the choice.
                const auto c = (rng() % 2) ? static_cast<std::uint8_t>(kInteresting[rng() % (sizeof kInteresting - 1)])
                                           : static_cast<std::uint8_t>(rng());
                in.insert(in.begin() + static_cast<long>(rng() % (in.size() + 1)), c);
                break;
            }
            case 3: in.erase(in.begin() + static_cast<long>(rng() % in.size())); break;
            case 4: {  // duplicate a slice
                const auto a = rng() % in.size();
                // a is below the size, so the remainder is never by zero and the slice stays
                // inside. With 10 bytes and a = 7, min(16, 3) gives a length of 1 to 3.
                const auto len = 1 + rng() % std::min<std::size_t>(16, in.size() - a);
                // A copy is needed because a vector cannot insert a range of its own elements.
                Input slice(in.begin() + static_cast<long>(a), in.begin() + static_cast<long>(a + len));
                in.insert(in.begin() + static_cast<long>(rng() % (in.size() + 1)), slice.begin(), slice.end());
                break;
            }
            // Only ever cuts the tail or leaves the input as it is, since the new size is at most
            // the old one.
            case 5: in.resize(rng() % (in.size() + 1)); break;
            case 6:  // splice with another corpus entry
                if (!corpus.empty()) {
                    const auto& other = corpus[rng() % corpus.size()];
                    if (!other.empty()) {
                        const auto a = rng() % other.size();
                        in.insert(in.begin() + static_cast<long>(rng() % (in.size() + 1)),
                                  other.begin() + static_cast<long>(a), other.end());
                    }
                }
                break;
        }
    }
    // Splices can add whole entries, so the result is cut to 65536 bytes.
    if (in.size() > 1 << 16) in.resize(1 << 16);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    std::uint64_t seed = std::random_device{}();
    std::vector<Input> corpus;
    std::vector<std::filesystem::path> replay;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--corpus" && i + 1 < argc) {
            const std::filesystem::path dir = argv[++i];
            std::error_code ec;
            // With the error code, a missing folder gives false instead of throwing, and the
            // corpus stays empty.
            if (std::filesystem::is_directory(dir, ec)) {
                for (const auto& e : std::filesystem::directory_iterator(dir)) {
                    if (e.is_regular_file()) corpus.push_back(read_all(e.path()));
                }
            }
        } else {
            replay.push_back(a);
        }
    }
    if (!replay.empty()) {
        for (const auto& p : replay) {
            const auto in = read_all(p);
            LLVMFuzzerTestOneInput(in.data(), in.size());
        }
        return 0;
    }
    // The loop below picks an entry by remainder, so there must be at least one.
    if (corpus.empty()) corpus.push_back({});
    std::printf("fuzz: seed %llu, %zu corpus entries, %.1f s\n", static_cast<unsigned long long>(seed), corpus.size(),
                seconds);
    std::mt19937_64 rng(seed);
    for (const auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        // The clock is read once per 64 runs, so the last batch may finish after the deadline.
        for (int k = 0; k < 64; ++k) {
            Input in = corpus[rng() % corpus.size()];
            mutate(in, rng, corpus);
            LLVMFuzzerTestOneInput(in.data(), in.size());
            ++runs;
        }
    }
    std::printf("fuzz: %llu runs, no crash\n", static_cast<unsigned long long>(runs));
    return 0;
}
