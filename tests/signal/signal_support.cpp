/*
 * Builds throwaway certificates and runs one-connection servers for the signalling tests.
 * make_test_ca creates a CA, has make_cert sign two server certificates with its key, and writes
 * everything as PEM files. A ScriptedServer listens on a loopback port and serves one client on
 * its own thread, either through a script or by holding the connection silent. Its destructor
 * releases that thread, wakes a pending accept and joins. Scripts use the small send and read
 * helpers, which block until a whole message has passed.
 */
#include "tests/signal/signal_support.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <boost/beast/core.hpp>

#include "base/base64.hpp"
#include "tests/support/test_support.hpp"

namespace signaltest {

namespace {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey new_key() { return Pkey(EVP_EC_gen("P-256")); }

// Builds an extension from OpenSSL's text form, such as "critical,CA:TRUE". The context supplies
// the certificate, from which "hash" takes the public key, so the key must be set before that
// extension is added.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // Position -1 appends. The certificate stores its own copy, so ext is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Makes a certificate valid for one day. With a null issuer and issuer_key it is self-signed. The
// san text is used only when ca is false.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san) {
    Cert cert(X509_new());
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // Static, so certificates made in one process get different serials: the first make_test_ca
    // call uses 1, 2 and 3.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Starting an hour in the past keeps a small clock difference from making the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* iss = issuer ? issuer : cert.get();
    // The subject must be filled in first, because a self-signed certificate copies its own
    // subject as issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
    if (ca) {
        add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), iss, NID_basic_constraints, "CA:FALSE");
        add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
        if (san) add_ext(cert.get(), iss, NID_subject_alt_name, san);
    }
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
    // Signing comes last, since the signature covers all fields and extensions set above.
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer belongs to the BIO, so the text is copied before BIO_free.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
    // without a prompt.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

}  // namespace

TestCa make_test_ca(const std::filesystem::path& dir) {
    TestCa out;
    Pkey ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), "Tavrune Test CA", nullptr, nullptr, true, nullptr);
    Pkey server_key = new_key();
    Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false,
                            "IP:127.0.0.1,DNS:localhost");
    Pkey other_key = new_key();
    Cert other = make_cert(other_key.get(), "other.invalid", ca.get(), ca_key.get(), false, "DNS:other.invalid");
    out.ca_pem = cert_pem(ca.get());
    out.ca_cert = dir / "ca.pem";
    out.server_cert = dir / "server.pem";
    out.server_key = dir / "server.key";
    out.other_cert = dir / "other.pem";
    out.other_key = dir / "other.key";
    testsupport::write_text(out.ca_cert, out.ca_pem);
    testsupport::write_text(out.server_cert, cert_pem(server.get()));
    testsupport::write_text(out.server_key, key_pem(server_key.get()));
    testsupport::write_text(out.other_cert, cert_pem(other.get()));
    testsupport::write_text(out.other_key, key_pem(other_key.get()));
    return out;
}

std::string make_self_signed_pem(const std::string& common_name) {
    Pkey key = new_key();
    Cert cert = make_cert(key.get(), common_name, nullptr, nullptr, true, nullptr);
    return cert_pem(cert.get());
}

ScriptedServer::ScriptedServer(Script script) {
    // The WebSocket handshake runs on the server thread before the script, so the script starts
    // with an open stream.
    start([script = std::move(script)](tcp::socket& socket) {
        Ws ws(std::move(socket));
        ws.accept();
        script(ws);
    });
}

std::unique_ptr<ScriptedServer> ScriptedServer::silent() {
    // The default constructor is private, which rules out std::make_unique. The body waits on its
    // own copy of the future, keeping the accepted socket open until the destructor sets the
    // promise.
    std::unique_ptr<ScriptedServer> s(new ScriptedServer());
    auto released = s->released_;
    s->start([released](tcp::socket&) { released.wait(); });
    return s;
}

void ScriptedServer::start(std::function<void(tcp::socket&)> body) {
    // Binding and listening happen before the thread starts, so url() has the real port at once
    // and a client may connect before accept is reached.
    acceptor_ = std::make_unique<tcp::acceptor>(ioc_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    thread_ = std::thread([this, body = std::move(body)] {
        try {
            tcp::socket socket(ioc_);
            acceptor_->accept(socket);
            body(socket);
        } catch (const std::exception&) {
            // the client went away or the test is over
        }
    });
}

ScriptedServer::~ScriptedServer() {
    // Released first, because the join below would otherwise wait forever for a silent server's
    // thread.
    release_.set_value();
    // Unblocks an accept that never got its client.
    try {
        asio::io_context ioc;
        tcp::socket s(ioc);
        boost::system::error_code ec;
        // If a client was already served, this extra connection is simply not accepted. The error
        // code is ignored, as the aim is just to wake the thread.
        s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
        if (thread_.joinable()) thread_.join();
    } catch (const std::exception&) {
        // The thread is joined on this path too: destroying a joinable std::thread ends the
        // program, and the thread uses ioc_ and acceptor_.
        if (thread_.joinable()) thread_.join();
    }
}

std::string ScriptedServer::url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

void send_text(Ws& ws, const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
}

void send_binary(Ws& ws, const std::string& data) {
    ws.binary(true);
    ws.write(asio::buffer(data));
}

// Reads one complete message, joining its frames, and returns the payload whether it was sent as
// text or binary.
std::string read_text(Ws& ws) {
    boost::beast::flat_buffer buf;
    ws.read(buf);
    return boost::beast::buffers_to_string(buf.data());
}

std::string challenge_json(const std::string& nonce_text) {
    // The nonce is inserted without escaping: "abc" gives
    // {"t":"challenge","version":7,"nonce":"abc"}. A quote or backslash in it would break the
    // JSON.
    return R"({"t":"challenge","version":7,"nonce":")" + nonce_text + R"("})";
}

std::string random_nonce_b64(std::size_t bytes) {
    base::Bytes b(bytes);
    randombytes_buf(b.data(), b.size());
    // Unpadded base64 turns the default 32 bytes into 43 characters; other sizes give nonces of
    // another length.
    return base::b64_encode_unpadded(b);
}

}  // namespace signaltest
