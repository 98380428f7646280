#pragma once
// BridgeClient: one TCP management connection to one unit, with a background
// reader that hands log lines to a callback and replies to waiting senders.
// Replies are matched by packet type alone; the wire carries no request id.
//
// The class is split over three files:
//   client.cpp           the connection: socket, reader thread, connect, close, send_cmd
//   client_commands.cpp  queries, settings, actions and diagnostics over send_cmd
//   client_ota.cpp       firmware flashing (its image checks use gbl.h)
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quox/constants.h"
#include "quox/frames.h"
#include "quox/utf8.h"
#include "quox/models.h"

namespace quox {

namespace detail {
class Socket;
struct ClientShared;
}  // namespace detail


/// Reads IPv4 text by the rules of POSIX inet_aton (dotted, short, octal and
/// hexadecimal forms) into 4 bytes in network order; nullopt when unreadable.
std::optional<Bytes> ipv4_text_to_bytes(std::string_view text);

/// Product id (model name) of a GBL image's application tag, or nullopt when the
/// image has no application tag of full length or its product id is empty (the
/// walk is find_gbl_application, gbl.h).
std::optional<std::string> extract_gbl_product_id(std::string_view gbl_data);

class BridgeClient {
 public:
  using LogCallback = std::function<void(const std::string&)>;
  /// Seconds on a monotonic clock; the one clock for arrival times and deadlines.
  using Clock = std::function<double()>;

  /// How many unclaimed replies are kept, and for how long (seconds).
  static constexpr size_t MAX_PENDING_RESPONSES = 64;
  static constexpr double MAX_PENDING_AGE = 10.0;
  static constexpr size_t RECV_CHUNK = 512;
  static constexpr double IO_TIMEOUT = 0.5;
  static constexpr double WAIT_SLICE = 0.2;
  static constexpr double READER_JOIN_TIMEOUT = 1.0;

  explicit BridgeClient(std::string host, int port = DEFAULT_MGMT_PORT, double timeout = 3.0,
                        LogCallback log_callback = nullptr);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  /// The connection timeout: limit of the TCP connect and default wait for replies.
  double timeout() const { return timeout_; }

  /// Stores the callback; a non-empty one first receives every buffered line, in
  /// arrival order, on the calling thread.
  void set_log_callback(LogCallback callback);

  /// Opens the connection and starts the reader; no-op when already connected.
  /// Throws NetworkError carrying the system's message.
  void connect();
  /// Ends the connection. Never throws; safe from any thread, the reader's included.
  void close() noexcept;
  /// True while the connection is open and its reader runs.
  bool is_connected() const;

  /// Connects on entry when there is no socket, closes on every way out.
  class Scope {
   public:
    explicit Scope(BridgeClient& client);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    BridgeClient& client() { return client_; }

   private:
    BridgeClient& client_;
  };
  Scope scoped() { return Scope(*this); }

  /// Sends one frame; with an expected reply type waits up to `wait` seconds (the
  /// connection timeout when nullopt) for a frame of that type and returns its
  /// payload. nullopt: no reply asked for, none in time, connection ended or send
  /// failed. Throws NetworkError when (re)connecting fails, InvalidValueError for
  /// a payload over 65535 bytes.
  std::optional<Bytes> send_cmd(unsigned packet_type, std::string_view payload = {},
                                std::optional<unsigned> expected_type = std::nullopt,
                                std::optional<double> wait = std::nullopt);

  // Queries: absent when the unit did not answer in time.
  std::optional<BridgeStatus> get_status();
  std::optional<BridgeTelemetry> get_telemetry(bool reset_watermarks = false);
  std::optional<models::BridgeNvmConfig> get_config();

  // Settings and actions: true on acknowledgement, CommandError otherwise.
  bool configure_target(int mode, const std::optional<std::string>& target_ip = std::nullopt,
                        uint32_t target_port = DEFAULT_MGMT_PORT, uint32_t peer_node_id = 0);
  bool set_config(int mode = MODE_CLIENT,
                  const std::optional<std::string>& target_ip = std::nullopt,
                  uint32_t target_port = DEFAULT_MGMT_PORT, uint32_t peer_node_id = 0,
                  bool auto_discover = false);
  bool set_role(int role);
  bool set_tx_power(int power_dbm);
  bool set_network_config(int ip_mode, const std::optional<std::string>& ip = std::nullopt,
                          const std::optional<std::string>& netmask = std::nullopt,
                          const std::optional<std::string>& gateway = std::nullopt,
                          const std::optional<std::string>& dns = std::nullopt,
                          bool tls_enabled = false, bool auth_enabled = false,
                          bool rawmac_enabled = false,
                          const std::optional<std::string>& hostname = std::nullopt);
  bool set_hostname(const std::string& hostname);
  bool network_steer();
  bool network_leave();
  bool reset_target();
  bool reset_nvram(double timeout = 10.0);
  bool restart(double timeout = 5.0);
  /// Actions on the unit's tunnel peer; return the peer's dotted address.
  std::string steer_peer();
  std::string reset_peer_nvram();

  // Diagnostics the application does not use.
  std::vector<BeaconInfo> scan_beacons(uint32_t channel_mask = 0, uint32_t duration_exponent = 3,
                                       uint32_t max_beacons = 8, uint32_t expected_pan_id = 0,
                                       double timeout = 6.0);
  GpioDiagResponse diagnose_gpio(bool read_button = true, bool reset_button_latch = false,
                                 uint32_t set_led_mask = 0xFFFFFFFFu, double timeout = 3.0);

  /// Sends a boot ping and returns true at once; awaits nothing.
  bool ping();

  /// Receives bytes done, image size and a status text while a flash runs.
  using OtaProgressCallback =
      std::function<void(uint64_t bytes_done, uint64_t total, const std::string& text)>;
  /// Writes a GBL image into the unit: prechecks, then BEGIN, CHUNKs in offset
  /// order (stop-and-wait) and FINISH. Returns true; every failure is thrown as
  /// one of the Ota*Error kinds (or the NetworkError/DecodeError/callback error
  /// that caused it). `chunk_size` is 1 to 65529 data bytes.
  bool flash_firmware(std::string_view gbl_data, const OtaProgressCallback& progress_cb = nullptr,
                      size_t chunk_size = DEFAULT_OTA_CHUNK_SIZE, uint32_t slot_id = 0);

  /// Replaces the clock of arrival times and deadlines (tests age replies with it).
  void set_clock(Clock clock);

 private:
  /// While alive, the thread that made it reads the unit's replies itself instead
  /// of having the reader thread hand each one over: a stop-and-wait transfer of
  /// thousands of frames saves a thread switch per frame. Log lines that arrive
  /// meanwhile reach the callback on that thread. Without a connection, or if
  /// the reader cannot step aside in time, it changes nothing.
  class ReadTurn {
   public:
    explicit ReadTurn(BridgeClient& client);
    ~ReadTurn();
    ReadTurn(const ReadTurn&) = delete;
    ReadTurn& operator=(const ReadTurn&) = delete;

   private:
    std::shared_ptr<detail::Socket> sock_;
    bool held_ = false;
  };
  /// Waits for a reply by reading the socket on this thread (holding the turn).
  std::optional<Bytes> _read_reply(detail::Socket& sock, unsigned expected, double limit);

  /// The socket of the current connection, or null. Member code that streams
  /// bytes of its own (firmware transfer) takes its reference from here.
  std::shared_ptr<detail::Socket> _socket() const;
  bool _ack(unsigned request_type, const Bytes& payload, double wait);
  std::string _peer_action(unsigned request_type, int action, const std::string& action_word);

  const std::string host_;
  const int port_;
  const double timeout_;
  /// Serialises connecting and the sending of frames.
  std::mutex _send_lock;
  /// Everything the reader thread touches lives here, kept alive by the reader
  /// itself, so a client may be destroyed while its reader is still finishing.
  std::shared_ptr<detail::ClientShared> shared_;
};

}  // namespace quox
