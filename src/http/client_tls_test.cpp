// http::Client over TLS: pinned root certificates and the refusal to follow
// an https answer to plain http. The test makes its own self-signed
// certificate and serves TLS from a small OpenSSL loop on loopback.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <thread>

#include "http/client.h"
#include "http/test_support.h"

namespace quorl::http {
namespace {

using namespace testutil;

struct Cert {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  std::string pem;
  ~Cert() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }
};

// Adds one extension, given in OpenSSL's configuration text form, to x.
void addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both x, since the certificate signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

std::unique_ptr<Cert> selfSigned() {
  auto c = std::make_unique<Cert>();
  c->key = EVP_EC_gen("P-256");
  c->x509 = X509_new();
  // The value 2 means X.509 version 3, which the extensions added below require.
  X509_set_version(c->x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c->x509), 1);
  // The certificate is valid from an hour before now to an hour after, so a small clock difference
  // between making and checking it does not matter.
  X509_gmtime_adj(X509_getm_notBefore(c->x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c->x509), 3600);
  X509_set_pubkey(c->x509, c->key);
  X509_NAME* name = X509_get_subject_name(c->x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quorl test"), -1, -1, 0);
  X509_set_issuer_name(c->x509, name);
  // CA:TRUE lets the certificate serve as its own root when a client pins it.
  addExt(c->x509, NID_basic_constraints, "critical,CA:TRUE");
  // The subject alternative name holds the loopback address that url() dials.
  addExt(c->x509, NID_subject_alt_name, "IP:127.0.0.1");
  X509_sign(c->x509, c->key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c->x509);
  char* data = nullptr;
  // data points into the BIO, so the text is copied into pem before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  c->pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return c;
}

// Serves TLS connections one at a time until destroyed; answers every
// request with the fixed reply.
class TlsServer {
 public:
  TlsServer(const Cert& cert, std::string reply) : reply_(std::move(reply)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.x509);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    // Port 0 lets the kernel pick a free port. The port is read before the listener is moved into
    // the member.
    auto l = Listener::Tcp("127.0.0.1:0");
    port_ = l->port();
    listener_ = std::move(*l);
    // The thread starts last, once ctx_, port_ and listener_ are set, because loop reads them.
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    stop_ = true;
    // stop_ is set first, so the loop wakes from accept on this connection, sees the flag and
    // exits.
    int fd = dialTcp(port_);  // wakes accept
    if (fd >= 0) ::close(fd);
    // The thread is joined before freeing ctx_, because loop uses ctx_ up to its last connection.
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void loop() {
    while (!stop_) {
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      // A connection accepted after stop_ is the wake-up dial, and it is closed without being
      // served.
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      setReadLimit(fd);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // The handshake fails when the client rejects the certificate. The connection is then
      // dropped without a reply.
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        // Reads only up to the blank line that ends the headers. The request is never parsed, and
        // every client gets the same reply.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(ssl);
      }
      // Clears this thread's OpenSSL error queue, so a failed handshake leaves no error behind for
      // the next connection.
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  std::string reply_;
  Listener listener_;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(ClientTlsTest, PinnedRootIsTheOnlyOneTrusted) {
  auto cert = selfSigned();
  TlsServer tls(*cert, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure");

  Client pinned({.rootCertsPem = cert->pem});
  auto ok = pinned.Do({.url = tls.url("/")});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");

  Client system;  // the system's roots do not know the test certificate
  auto refused = system.Do({.url = tls.url("/")});
  ASSERT_FALSE(refused);

  // The second certificate has the same subject and serial as the first, so only its key differs
  // from the served one.
  auto other = selfSigned();  // a different pinned root does not vouch for it either
  Client wrong({.rootCertsPem = other->pem});
  EXPECT_FALSE(wrong.Do({.url = tls.url("/")}));
}

TEST(ClientTlsTest, HttpsToHttpRedirectIsRefused) {
  auto cert = selfSigned();
  // The plain server's handler does nothing. The https answer points at it, and the client must
  // refuse before reaching it.
  TestServer plain([](ResponseWriter&, Request&) {});
  TlsServer tls(*cert, "HTTP/1.1 302 Found\r\nLocation: " + plain.base() +
                           "/arrived\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Client c({.rootCertsPem = cert->pem});
  auto res = c.Do({.url = tls.url("/catalog.json")});
  ASSERT_FALSE(res);
  // The refusal is reported as a permission error rather than a network failure.
  EXPECT_TRUE(res.error().Is(ErrorKind::kPermission)) << res.error().message();
  EXPECT_NE(res.error().message().find("refusing redirect from https to http"), std::string::npos);
}

}  // namespace
}  // namespace quorl::http
