// The SHA-256 of an installer and the manifest's reading and signature check.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "base/base64.hpp"
#include "core/update/update.hpp"

namespace {

using namespace core::update;

// Times two costs of an update: hashing an installer-sized buffer, and parsing a manifest and
// checking its signature. The manifest is signed once with a throwaway key pair before the loop,
// so key generation and signing stay out of the measured time.
void BM_InstallerHash(benchmark::State& state) {
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The two sizes are 1 MiB and 64 MiB.
BENCHMARK(BM_InstallerHash)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_ManifestReadAndVerify(benchmark::State& state) {
    // sodium_init returns 1 when the library was already set up, so only a negative value is a
    // failure.
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium");
        return;
    }
    PublicKey pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    Manifest m{"0.3.0", "", "setup.exe", std::string(64, 'a'), "pkg.msi", std::string(64, 'b'), ""};
    const std::string context = "tavrune-update-v1:";
    // The signature covers this text, so the JSON below must carry the same field values and the
    // loop must pass the same context, or the rejecting path would be timed.
    const std::string text = signed_text(context, m);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         sk.data());
    const std::string manifest = R"({"version":"0.3.0","setup":"setup.exe","setup_sha256":")" + m.setup_sha256 +
                                 R"(","msi":"pkg.msi","msi_sha256":")" + m.msi_sha256 + R"(","sig":")" +
                                 base::b64_encode_padded(sig) + R"("})";
    for (auto _ : state) {
        auto parsed = parse_manifest(manifest);
        benchmark::DoNotOptimize(parsed.has_value() && verify_manifest(*parsed, pk, context));
    }
}
BENCHMARK(BM_ManifestReadAndVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
