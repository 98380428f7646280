#pragma once
// A firmware catalogue on 127.0.0.1 for tests: an HTTPS server (cpp-httplib's
// SSLServer) whose certificate is issued by a certificate authority made in memory
// when the fixture starts. Clients trust it through the CA bundle file, never by
// turning verification off. Routes are set per path; requests are recorded.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quox/frames.h"

namespace quox::testing {

/// What the server answers on one path.
struct Route {
  int status = 200;
  Bytes body;
  std::string content_type = "application/octet-stream";
  /// Set: answer a redirect to this location with `status` (302 unless set otherwise).
  std::string location;
  /// Hold the answer until release() or stop(): a server that stalls.
  bool hold = false;
  /// Send the body in chunked transfer encoding, without a Content-Length.
  bool chunked = false;
};

struct RecordedRequest {
  std::string path;
  std::string target;  ///< path and query as sent
  std::string user_agent;
};

class HttpsCatalogue {
 public:
  /// The index path of the catalogue's URL.
  static constexpr const char* INDEX_PATH = "/services/api/prax-m7x-ota.php";

  HttpsCatalogue();
  ~HttpsCatalogue();
  HttpsCatalogue(const HttpsCatalogue&) = delete;
  HttpsCatalogue& operator=(const HttpsCatalogue&) = delete;

  int port() const { return port_; }
  /// "https://127.0.0.1:<port>"
  std::string origin() const;
  /// Base URL of the index as the application's setting holds it.
  std::string base_url() const;
  /// PEM file with the test CA's certificate.
  const std::string& ca_bundle() const { return ca_path_; }
  /// A PEM file holding a different CA, which did not issue the server certificate.
  const std::string& foreign_ca_bundle() const { return foreign_ca_path_; }

  /// Serves `route` on `path` (query strings are ignored when matching).
  void set_route(const std::string& path, Route route);
  /// The index for every device id.
  void set_index(const std::string& json_text);
  void set_image(const std::string& path, Bytes image);
  void set_redirect(const std::string& path, const std::string& location, int status = 302);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  /// Waits until `path` was requested at least `count` times (bounded by `limit`).
  bool wait_requests(const std::string& path, size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  /// Lets every held answer go.
  void release();

  /// Stops serving; held answers are released first. Safe to call twice.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string dir_;
  std::string ca_path_;
  std::string foreign_ca_path_;
};

/// An index entry object as JSON text, for building index bodies by hand.
std::string index_entry(const std::string& rev, const std::string& link, bool prod,
                        const std::string& extra_members = "");

}  // namespace quox::testing
