// Relay frame cost against the bare AEAD underneath it, at a text-sized and a video-sized payload.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "proto/relay/relay_frame.hpp"
#include "proto/relay/sodium.hpp"

namespace {

using proto::relay::PeerRole;
using proto::relay::RelayFrameKind;

// Times sealing and opening a relay frame beside two costs inside it, the bare AEAD and the
// unpadded base64 pass, so the remainder can be read as the price of framing. Setup stays outside
// the timed loops, and throughput is counted on the payload size alone, which keeps the figures
// comparable at one size. The key comes from here: byte i is (i * 7 + 1) mod 256, so byte 31 is
// 218, and separate calls give a sealer and an opener the same key.
proto::relay::SessionKey bench_key() {
    proto::relay::SessionKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}

void BM_SealRelayFrame(benchmark::State& state) {
    // Made once before the loop and used for all rounds, so creating the cipher is not part of the
    // measured time.
    auto cipher = proto::relay::new_relay_cipher(bench_key(), PeerRole::Host, "bench-session");
    const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        auto sealed = proto::relay::seal_relay_frame(cipher, RelayFrameKind::VideoPart, payload);
        benchmark::DoNotOptimize(sealed.data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenRelayFrame(benchmark::State& state) {
    auto sealer = proto::relay::new_relay_cipher(bench_key(), PeerRole::Host, "bench-session");
    const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x42);
    // Sealed once before timing starts, so the loop measures opening alone. The sequence number is
    // kept with the data because open_relay_frame takes both.
    const auto sealed = proto::relay::seal_relay_frame(sealer, RelayFrameKind::VideoPart, payload);
    auto opener = proto::relay::new_relay_cipher(bench_key(), PeerRole::Host, "bench-session");
    for (auto _ : state) {
        opener.next_seq = 0;  // reopen the same frame each round
        auto frame = proto::relay::open_relay_frame(opener, sealed.seq, sealed.data);
        if (!frame) state.SkipWithError("frame did not open");
        benchmark::DoNotOptimize(frame->payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The floor: ChaCha20-Poly1305 IETF alone, no framing and no base64.
void BM_RawAeadEncrypt(benchmark::State& state) {
    proto::relay::ensure_sodium();
    const auto key = bench_key();
    // One byte more than the payload: 1024 gives 1025 bytes of plaintext, and with the 16-byte tag
    // 1041 bytes out, the same length the base64 benchmarks use for that size.
    const std::size_t n = static_cast<std::size_t>(state.range(0)) + 1;
    const base::Bytes plain(n, 0x42);
    base::Bytes out(n + crypto_aead_chacha20poly1305_ietf_ABYTES);
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    const std::uint8_t aad[21] = {};
    for (auto _ : state) {
        unsigned long long len = 0;
        // Key, nonce and input stay the same and out is overwritten, so the rounds do identical
        // work. The null argument is the secret nonce, which this construction does not use.
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), aad, sizeof aad,
                                                  nullptr, nonce, key.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawAeadDecrypt(benchmark::State& state) {
    proto::relay::ensure_sodium();
    const auto key = bench_key();
    const std::size_t n = static_cast<std::size_t>(state.range(0)) + 1;
    const base::Bytes plain(n, 0x42);
    base::Bytes sealed(n + crypto_aead_chacha20poly1305_ietf_ABYTES);
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    const std::uint8_t aad[21] = {};
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), plain.size(), aad, sizeof aad,
                                              nullptr, nonce, key.data());
    base::Bytes out(n);
    for (auto _ : state) {
        unsigned long long out_len = 0;
        // A non-zero return means the tag did not match. The tag is part of sealed, so the full
        // buffer length is passed, not n.
        if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(), sealed.size(), aad,
                                                      sizeof aad, nonce, key.data()) != 0)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The base64 pass the frames add on top of the AEAD.
void BM_Base64Encode(benchmark::State& state) {
    // 1024 + 17 is 1041 bytes, a multiple of three, so the text is 1388 characters with no partial
    // group at the end.
    const base::Bytes data(static_cast<std::size_t>(state.range(0)) + 17, 0x42);
    for (auto _ : state) {
        auto text = base::b64_encode_unpadded(data);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
    const auto text = base::b64_encode_unpadded(base::Bytes(static_cast<std::size_t>(state.range(0)) + 17, 0x42));
    for (auto _ : state) {
        auto data = base::b64_decode_unpadded(text);
        benchmark::DoNotOptimize(data->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SealRelayFrame)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_OpenRelayFrame)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RawAeadEncrypt)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RawAeadDecrypt)->Arg(1024)->Arg(64 * 1024);

BENCHMARK(BM_Base64Encode)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Base64Decode)->Arg(1024)->Arg(64 * 1024);

}  // namespace
