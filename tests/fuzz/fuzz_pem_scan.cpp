// The extra-CA PEM scanner under random files: it must never crash, and the certificates it finds,
// written out again as PEM, must scan to the same list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "core/tls/client_tls.hpp"

namespace {

std::string as_pem(const std::vector<core::tls::Der>& ders) {
    std::string out;
    for (const auto& der : ders) {
        const std::string b64 = base::b64_encode_padded(der);
        out += "-----BEGIN CERTIFICATE-----\n";
        for (std::size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + "\n";
        out += "-----END CERTIFICATE-----\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto found = core::tls::scan_pem_certificates(text);
    for (const auto& der : found) {
        if (der.empty()) {
            std::fprintf(stderr, "fuzz fault: an empty certificate\n");
            std::abort();
        }
    }
    if (core::tls::scan_pem_certificates(as_pem(found)) != found) {
        std::fprintf(stderr, "fuzz fault: the certificates found do not survive being written out\n");
        std::abort();
    }
    return 0;
}
