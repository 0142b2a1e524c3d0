// Root certificates and TLS client settings shared by every TLS client of the program.
#include <algorithm>
#include <system_error>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/utf8.hpp"
#include "base/atomic_file.hpp"
#include "base/env.hpp"
#include "core/tls/client_tls.hpp"
#include "platform/machine_settings.hpp"

namespace core::tls {
namespace {

// Longest value the registry read returns: its buffer holds 1,024 UTF-16 units with the NUL.
constexpr std::size_t kMaxValueUnits = 1023;

std::vector<Der> certificates_of_file(const std::filesystem::path& path) {
    auto text = base::read_file(path);
    if (!text) return {};
    return scan_pem_certificates(*text);
}

std::vector<Der> certificates_of_folder(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Der> out;
    for (const auto& f : files) {
        auto certs = certificates_of_file(f);
        for (auto& c : certs) {
            // The hashed links of a certificate folder name the same file several times.
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
        }
    }
    return out;
}

void add_roots(X509_STORE* store, const std::vector<Der>& roots) {
    for (const auto& der : roots) {
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert == nullptr) continue;  // not a certificate: skipped
        X509_STORE_add_cert(store, cert);  // a refused one is skipped as well
        X509_free(cert);
    }
}

// Decodes UTF-8 (invalid bytes become U+FFFD) and counts its UTF-16 units.
struct Utf16Text {
    std::string utf8;
    std::size_t units = 0;
};

// One code point starting at s[i]; nullopt for an invalid sequence (then one byte is consumed).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) { ++i; return b0; }
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else { ++i; return std::nullopt; }
    if (i + len > s.size()) { ++i; return std::nullopt; }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { ++i; return std::nullopt; }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return std::nullopt; }
    i += len;
    return cp;
}

Utf16Text to_utf16_checked(std::string_view s) {
    Utf16Text out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t cp = next_code_point(s, i).value_or(U'\uFFFD');
        base::append_utf8(out.utf8, cp);
        out.units += cp >= 0x10000 ? 2 : 1;
    }
    return out;
}

}  // namespace

std::vector<Der> platform_roots() {
    const auto file = base::env_var("SSL_CERT_FILE");
    const auto dir = base::env_var("SSL_CERT_DIR");
    if (!file && !dir) {
        // The system bundle; a system without one may still have the hashed folder.
        auto bundle = certificates_of_file(X509_get_default_cert_file());
        if (bundle.empty()) bundle = certificates_of_folder(X509_get_default_cert_dir());
        return bundle;
    }
    std::vector<Der> out;
    if (file) out = certificates_of_file(*file);
    if (dir) {
        for (auto& c : certificates_of_folder(*dir)) out.push_back(std::move(c));
    }
    return out;
}

std::optional<std::string> read_hklm_string(std::string_view name) {
    auto raw = platform::read_machine_string(name);
    if (!raw) return std::nullopt;
    auto text = to_utf16_checked(*raw);
    if (text.units == 0 || text.units > kMaxValueUnits) return std::nullopt;
    return std::move(text.utf8);
}

std::vector<Der> load_extra_ca() {
    std::optional<std::string> path = base::env_var("TAVRUNE_CA_FILE");
    if (!path) path = read_hklm_string("ca_file");
    if (!path || path->empty()) return {};
    return certificates_of_file(*path);
}

std::vector<Der> extra_http_roots() { return load_extra_ca(); }

base::Status configure_client_tls(ssl_ctx_st* ctx) {
    if (ctx == nullptr) return base::fail("no TLS context");
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return base::fail("cannot restrict TLS versions");
    }
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return base::fail("cannot create a root store");
    add_roots(store, platform_roots());
    add_roots(store, load_extra_ca());
    SSL_CTX_set_cert_store(ctx, store);  // the context owns it from here
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return base::ok();
}

base::Status configure_client_ssl(ssl_st* ssl, std::string_view host_view) {
    if (ssl == nullptr) return base::fail("no TLS connection");
    std::string host(host_view);
    // A bracketed IPv6 literal from an address names the bare address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return base::ok();  // IP: no SNI
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return base::fail("cannot set the server name");
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) return base::fail("cannot set the host name to verify");
    return base::ok();
}

}  // namespace core::tls
