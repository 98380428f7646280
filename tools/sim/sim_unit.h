#pragma once
// A simulated QUOX unit: its state (status, stored configuration, telemetry)
// and a TCP management server that answers the way a unit does. Tests run it
// in-process on port 0; the quox-sim program runs several of them.
//
// Packet types the built-in handler does not know (firmware transfer, for one)
// are answered by handlers plugged in with add_handler (one unit) or
// register_handler (every unit started afterwards). A handler sees every frame
// before the built-in one and returns true when it took care of it.
//
// sim_unit.cpp holds the server (connections, the serving thread, restarts),
// sim_unit_commands.cpp the built-in handler, sim_unit_state.cpp the factory
// state and the rules that keep the status in step with the configuration.
#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quox/constants.h"
#include "quox/frames.h"

namespace quox::sim {

/// The OTA device id a unit of `device_model` reports (0 for a model without one).
inline uint32_t ota_device_id_of(int device_model) {
  for (const auto& [id, model] : OTA_DEVICE_ID_TO_DEVICE_MODEL)
    if (model == device_model) return id;
  return 0;
}

/// The board name a unit of `device_model` reports: the model text its firmware
/// images carry as their product id.
inline std::string board_name_of(int device_model) {
  const auto found = OTA_DEVICE_ID_TO_MODEL.find(ota_device_id_of(device_model));
  return found == OTA_DEVICE_ID_TO_MODEL.end() ? std::string() : found->second;
}

/// What tells one simulated unit from another.
struct UnitIdentity {
  Bytes mac = Bytes("\x02\x51\x55\x4F\x58\x01", 6);
  Bytes eui64 = Bytes("\x00\x0B\x57\xFF\xFE\x51\x55\x01", 8);
  int device_model = DEVICE_MODEL_MG24;
  std::string firmware_version = "1.2.0";
  std::string ezsp_version = "7.4.4.0";
  uint32_t proto_version = 0x000905;  // 0.9.5: reports peer_ip and clients
  std::string board_name = "PRAX-MG24";  // as board_name_of(DEVICE_MODEL_MG24)
  uint32_t pcb_revision = 0x0120;
  uint32_t ota_device_id = 90;  // as ota_device_id_of(DEVICE_MODEL_MG24)
  int role = ROLE_COORDINATOR;
  int bridge_mode = MODE_CLIENT;
  std::string hostname = "quox-0001";
};

/// Misbehaviour on demand. Types are request packet types.
struct Knobs {
  std::set<unsigned> silent_types;   ///< recorded, never answered
  std::set<unsigned> garbage_types;  ///< answered with an undecodable payload
  std::set<unsigned> close_types;    ///< the connection is closed instead of answering
  std::map<unsigned, double> delays; ///< seconds before the answer, per request type
  double reply_delay = 0.0;          ///< seconds before every other answer
  std::optional<int> ack_status;     ///< status_code of acknowledgements; non-zero rejects
  double restart_downtime = 1.0;     ///< seconds a restarting unit refuses connections
  double log_interval = 0.0;         ///< seconds between periodic log lines; 0 = none
};

struct UnitOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 0;  ///< 0: any free port, read back with SimUnit::port()
  UnitIdentity identity;
  Knobs knobs;
  bool recovery = false;
  /// Tunnel peer's address (4 bytes); absent: no peer connected.
  std::optional<Bytes> peer_ip;
  /// Networks the unit's radio hears in a beacon scan; absent: two made-up ones
  /// on channels 15 and 20.
  std::optional<std::vector<BeaconInfo>> beacons;
};

/// A frame an action addressed to the unit's tunnel peer (target_ip set).
struct PeerAction {
  unsigned type = 0;
  int action = 0;
  Bytes target_ip;
};

/// The unit's mutable state. Handlers may read and change it under with_state.
struct UnitState {
  StatusResponse status;
  BridgeNvmConfig config;
  TelemetryResponse telemetry;
  bool recovery = false;
  std::optional<Bytes> peer_ip;
  std::vector<PeerAction> peer_actions;
  unsigned permit_join_count = 0;
  unsigned restart_count = 0;
  /// Room for plug-in handlers to keep state of their own, by a key they choose.
  std::map<std::string, std::any> extensions;
};

/// What a handler answers with.
struct Reply {
  std::vector<Frame> frames;
  bool close_connection = false;  ///< close after the frames are sent
  bool restart = false;           ///< restart the unit after the frames are sent
  void send(unsigned type, Bytes payload = {}) { frames.push_back(Frame{static_cast<uint8_t>(type), std::move(payload)}); }
};

class SimUnit;
using Handler = std::function<bool(SimUnit&, Reply&, const Frame&)>;

/// Adds a handler that every unit consults, after the unit's own handlers.
void register_handler(Handler handler);

/// Stored configuration and status of a unit fresh from the factory.
UnitState make_default_state(const UnitIdentity& identity, const std::string& address);

class SimUnit {
 public:
  explicit SimUnit(UnitOptions options = {});
  ~SimUnit();
  SimUnit(const SimUnit&) = delete;
  SimUnit& operator=(const SimUnit&) = delete;

  /// Binds and starts serving; throws std::runtime_error when binding fails.
  /// After stop(), start() serves again on the same port.
  void start();
  /// Stops serving and closes every connection; safe to call twice.
  void stop();

  const std::string& address() const { return options_.bind_address; }
  uint16_t port() const { return port_; }
  const UnitIdentity& identity() const { return options_.identity; }

  template <class F>
  auto with_state(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(state_);
  }
  template <class F>
  auto with_knobs(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(knobs_);
  }
  StatusResponse status() const;
  BridgeNvmConfig config() const;
  TelemetryResponse telemetry() const;
  std::vector<PeerAction> peer_actions() const;
  void set_recovery(bool on);
  void set_peer(std::optional<Bytes> peer_ip);
  /// Restores the factory configuration and leaves the network.
  void factory_reset();

  /// Every frame received so far, in arrival order, over all connections.
  std::vector<Frame> received() const;
  std::vector<Frame> received(unsigned type) const;
  void clear_received();
  /// Waits until at least `count` frames were received; false on time-out.
  bool wait_received(size_t count, double timeout_sec) const;
  /// Connections accepted since start.
  size_t connections_accepted() const;
  size_t open_connections() const;
  bool wait_connections(size_t count, double timeout_sec) const;

  /// Sends one log line to every open connection.
  void send_log(std::string_view text);
  /// Writes raw bytes to every open connection (garbage, partial frames, ...).
  void send_raw(Bytes bytes);
  /// Closes every open connection, as a unit that drops its clients.
  void close_connections();
  /// Goes away for the restart downtime, refusing connections, and comes back
  /// with the given boot reason.
  void begin_restart(int boot_reason = BOOT_REASON_SOFTWARE);
  /// Cuts a running restart downtime short: the unit comes back at once.
  void end_restart_downtime();
  /// True while the unit accepts connections.
  bool is_up() const;
  /// Waits until the unit accepts connections again; false on time-out.
  bool wait_up(double timeout_sec) const;
  size_t restarts() const;

  void add_handler(Handler handler);
  /// Sees every received frame before any knob or handler acts on it.
  using Observer = std::function<void(const Frame&)>;
  void add_observer(Observer observer);

  /// Payload the unit answers with for a request in `garbage_types`.
  static Bytes garbage_payload();

 private:
  struct Impl;
  void loop();
  bool dispatch(const Frame& frame, Reply& reply);
  bool builtin(const Frame& frame, Reply& reply);

  UnitOptions options_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  UnitState state_;
  Knobs knobs_;
  std::vector<Frame> received_;
  // Replaced whole on every addition, so the serving loop takes a snapshot per
  // frame without copying each callable.
  std::shared_ptr<const std::vector<Handler>> handlers_ = std::make_shared<std::vector<Handler>>();
  std::shared_ptr<const std::vector<Observer>> observers_ = std::make_shared<std::vector<Observer>>();
  size_t accepted_ = 0;
  size_t open_ = 0;
  bool up_ = false;
  double boot_time_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace quox::sim
