#pragma once
// Trust settings of the program's TLS clients (signalling WebSocket, account and update HTTPS).
// Plain header: callers pass the OpenSSL handles of their own TLS context (for Asio:
// ssl::context::native_handle() and ssl::stream::native_handle()).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace core::tls {

using Der = std::vector<std::uint8_t>;

// Client context: TLS 1.2 and 1.3 only, peer verification on, a fresh root store holding the
// platform roots and then every extra root, each added one by one (refused ones are skipped).
base::Status configure_client_tls(ssl_ctx_st* ctx);

// Per connection: SNI (not for IP literals) and verification of `host` (name or IP address)
// against the server's certificate.
base::Status configure_client_ssl(ssl_st* ssl, std::string_view host);

// The platform's trusted roots: the system bundle, or instead exactly the certificates of the file
// named by SSL_CERT_FILE and/or of the folder named by SSL_CERT_DIR when either is set.
// Loader errors are ignored (unreadable files give nothing).
std::vector<Der> platform_roots();

// Extra roots an administrator configured: the PEM file named by TAVRUNE_CA_FILE (when present in
// the environment, even empty), else by the machine value "ca_file". Never fails: a missing or bad
// file gives an empty list. The file is read anew on every call.
std::vector<Der> load_extra_ca();

// The same certificates for the HTTPS clients, as owned byte strings in file order.
std::vector<Der> extra_http_roots();

// Every "CERTIFICATE" section of a PEM text, decoded, in file order. Lines end at LF or CR; other
// labels and sections that cannot be parsed are skipped and the scan goes on after them.
std::vector<Der> scan_pem_certificates(std::string_view pem);

// One text value of the machine settings (HKLM\SOFTWARE\Tavrune). No value when missing, empty,
// not a string, or 1,024 UTF-16 units or longer (the registry read uses a 1,024-unit buffer
// including its terminating NUL). Invalid text is repaired with U+FFFD.
std::optional<std::string> read_hklm_string(std::string_view name);

}  // namespace core::tls
