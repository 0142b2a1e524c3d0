#include "core/net/dtls_fingerprint.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>

#include <fmt/format.h>

#include "core/net/sdp_lines.hpp"

namespace core::net {

std::vector<std::string> sha256_fingerprints(std::string_view sdp) {
    static constexpr std::string_view kAttr = "a=fingerprint:sha-256 ";
    std::vector<std::string> out;
    for (const auto line : sdp_lines(sdp)) {
        if (!line.starts_with(kAttr)) continue;
        std::string value(line.substr(kAttr.size()));
        while (!value.empty() && value.back() == ' ') value.pop_back();
        for (auto& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(std::move(value));
    }
    return out;
}

std::string certificate_fingerprint(std::span<const std::uint8_t> der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        if (i) out.push_back(':');
        out += fmt::format("{:02X}", md[i]);
    }
    return out;
}

std::optional<std::string> pem_certificate_fingerprint(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::nullopt;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return std::nullopt;
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0) return std::nullopt;
    std::string out = certificate_fingerprint({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    return out;
}

}  // namespace core::net
