#include "support/https_catalogue.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quox::testing {

namespace {

// Deleters so that unique_ptr frees OpenSSL keys and certificates with their own free functions.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns any failed OpenSSL or setup step into a runtime_error, which leaves the constructor and
// fails the test.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

// An EC key on curve P-256, from OpenSSL 3's one-call key generation.
KeyPtr new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Builds one X509v3 extension from its config text. The context names issuer and subject so that
// values such as "hash" and "keyid:always" can be worked out. The certificate keeps its own copy,
// so the one made here is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With no issuer the certificate is self-signed by `key`. It is valid from an hour in the past to
// seven days ahead, so a check made right after creation already finds it in range.
CertPtr new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means an X509 v3 certificate, which the extensions
  // need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  // The signer supplies the issuer name and the key-identifier context; for a self-signed CA that
  // is the certificate itself.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Only the server certificate gets an authority key id, derived from the signer's subject key
    // id, which is why every certificate gets a subject key id first.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_pem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "writing the CA bundle");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

}  // namespace

// State shared by the server thread, the handler threads and the test thread.
struct HttpsCatalogue::Impl {
  KeyPtr ca_key, server_key;
  CertPtr ca_cert, server_cert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  // Set once listen_after_bind returns, so stop() does not wait for a loop that never started.
  std::atomic<bool> listen_returned{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Route> routes;
  std::vector<RecordedRequest> requests;
  // A held request remembers the epoch it saw and wakes when the epoch changes. A later hold
  // therefore waits for the next release(), while one release frees every request held at that
  // moment.
  uint64_t release_epoch = 0;
  bool stopping = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    Route route;
    bool found = false;
    {
      std::unique_lock lock(mu);
      // Recorded before the route lookup, so unknown paths are recorded too; the notify wakes
      // wait_requests.
      requests.push_back({req.path, req.target, req.get_header_value("User-Agent")});
      cv.notify_all();
      if (auto it = routes.find(req.path); it != routes.end()) {
        // The route is copied under the lock, so a set_route arriving later does not change an
        // answer already in progress.
        route = it->second;
        found = true;
      }
      // wait_for releases the mutex while waiting, so other requests, set_route and release() go
      // on. For example, a hold that starts at epoch 0 ends when release() makes it 1.
      if (found && route.hold) {
        const uint64_t epoch = release_epoch;
        // Bounded: a forgotten hold must not keep a test's server thread forever.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopping || release_epoch != epoch; });
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("<html><body>Not Found</body></html>", "text/html");
      return;
    }
    // A redirect sends only the status and the Location header, with no body.
    res.status = route.status;
    if (!route.location.empty()) {
      res.set_header("Location", route.location);
      return;
    }
    if (route.chunked) {
      // The body moves into a shared_ptr because httplib keeps and calls the provider after handle
      // returns.
      auto body = std::make_shared<Bytes>(std::move(route.body));
      res.set_chunked_content_provider(route.content_type.c_str(),
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         // `offset` counts the bytes already sent. A 150000-byte
                                         // body goes out as 65536, 65536 and 18928 bytes, then
                                         // done().
                                         if (offset >= body->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         const size_t n = std::min<size_t>(64 * 1024, body->size() - offset);
                                         return sink.write(body->data() + offset, n);
                                       });
      return;
    }
    // A plain answer, for which httplib sends a Content-Length.
    res.set_content(route.body, route.content_type.c_str());
  }
};

HttpsCatalogue::HttpsCatalogue() : impl_(std::make_unique<Impl>()) {
  // mkdtemp replaces the X's in place, so the array holds the folder's path afterwards.
  char tmpl[] = "/tmp/quox-catalogue-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "temporary directory");
  dir_ = tmpl;

  impl_->ca_key = new_key();
  impl_->ca_cert = new_cert(impl_->ca_key.get(), "QUOX test CA", nullptr, nullptr, 1, true);
  impl_->server_key = new_key();
  impl_->server_cert =
      new_cert(impl_->server_key.get(), "127.0.0.1", impl_->ca_cert.get(), impl_->ca_key.get(), 2, false);
  ca_path_ = dir_ + "/ca.pem";
  write_pem(ca_path_, impl_->ca_cert.get());

  // Only the PEM file of this CA is kept, for tests where the server must not be trusted.
  KeyPtr foreign_key = new_key();
  CertPtr foreign = new_cert(foreign_key.get(), "Unrelated CA", nullptr, nullptr, 3, true);
  foreign_ca_path_ = dir_ + "/foreign-ca.pem";
  write_pem(foreign_ca_path_, foreign.get());

  impl_->server = std::make_unique<httplib::SSLServer>(impl_->server_cert.get(), impl_->server_key.get());
  check(impl_->server->is_valid(), "TLS server setup");
  // The server closes each connection after one request.
  impl_->server->set_keep_alive_max_count(1);
  // Every path reaches handle; matching is done there on req.path, so query strings play no part.
  impl_->server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  // The system picks a free port; a non-positive result means binding failed.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  check(port_ > 0, "binding the catalogue");
  // listen_after_bind blocks until server->stop().
  impl_->thread = std::thread([this] {
    impl_->server->listen_after_bind();
    impl_->listen_returned = true;
  });
}

HttpsCatalogue::~HttpsCatalogue() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Setting `stopping` wakes held answers first, so their handler threads finish and the server can
// shut down. A second call finds the thread already joined.
void HttpsCatalogue::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  if (impl_->thread.joinable()) {
    // The server ignores stop() until its accept loop has started; a test that
    // stops right after starting must not leave that loop running for ever.
    while (!impl_->server->is_running() && !impl_->listen_returned) std::this_thread::yield();
    impl_->server->stop();
    impl_->thread.join();
  }
}

std::string HttpsCatalogue::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// The query is fixed; only the origin changes with the port.
std::string HttpsCatalogue::base_url() const {
  return origin() + INDEX_PATH + "?type=ZB&format=prax&idx=0";
}

// Replaces any route already on `path`. Requests that arrive afterwards get the new route.
void HttpsCatalogue::set_route(const std::string& path, Route route) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(route);
}

// Status 200 from Route's default; only the content type changes.
void HttpsCatalogue::set_index(const std::string& json_text) {
  Route r;
  r.body = json_text;
  r.content_type = "application/json";
  set_route(INDEX_PATH, r);
}

void HttpsCatalogue::set_image(const std::string& path, Bytes image) {
  Route r;
  r.body = std::move(image);
  set_route(path, r);
}

// A redirect route has no body; handle answers it with the status and Location only.
void HttpsCatalogue::set_redirect(const std::string& path, const std::string& location, int status) {
  Route r;
  r.status = status;
  r.location = location;
  set_route(path, r);
}

// A copy taken under the lock, which stays valid while handlers keep recording.
std::vector<RecordedRequest> HttpsCatalogue::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Filters a snapshot from requests(), so it does not hold the lock while filtering.
std::vector<RecordedRequest> HttpsCatalogue::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Each wake counts the matching paths again, and the result is false if `limit` runs out first.
// For example, count 2 with one request so far waits for the next request on that path.
bool HttpsCatalogue::wait_requests(const std::string& path, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (auto& r : impl_->requests) n += r.path == path;
    return n >= count;
  });
}

// Raising the epoch frees only the answers held now (see handle).
void HttpsCatalogue::release() {
  std::lock_guard lock(impl_->mu);
  ++impl_->release_epoch;
  impl_->cv.notify_all();
}

// Joins the text as given, so `rev` and `link` must already be valid JSON string contents. For
// example, ("1.2.0", "/a.gbl", true) gives {"rev": "1.2.0", "link": "/a.gbl", "prod": true}.
std::string index_entry(const std::string& rev, const std::string& link, bool prod,
                        const std::string& extra_members) {
  std::string out = "{\"rev\": \"" + rev + "\", \"link\": \"" + link + "\", \"prod\": " + (prod ? "true" : "false");
  if (!extra_members.empty()) out += ", " + extra_members;
  return out + "}";
}

}  // namespace quox::testing
