// quox-sim: plays one or more QUOX units so the tool can be tried without hardware.
// The first line on stdout is a JSON object saying the units are ready and where
// they listen; the program then serves until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_ota.h"
#include "sim_unit.h"
#include "sim_discovery.h"

namespace {

using quox::sim::SimUnit;
using quox::sim::UnitOptions;

// Everything the command line can set; fields left at their defaults and unset optionals leave the
// units' own defaults in place.
struct Settings {
  // Filled by --unit. A port of -1 means the unit takes Settings::port when main creates it.
  std::vector<std::pair<std::string, int>> units;  // address, port (-1: default port)
  // Set by --units; main appends that many loopback units after the --unit ones.
  int unit_count = 0;
  // Identities are numbered from here, so that units of two simulators differ.
  int first_identity = 0;
  int port = quox::DEFAULT_MGMT_PORT;
  // Discovery responder: UDP port (-1: none), bind address, and odd datagrams to add.
  int disc_port = quox::DEFAULT_DISC_PORT;
  std::string disc_bind = "127.0.0.1";
  bool disc_no_address = false;
  bool disc_wrong_magic = false;
  bool disc_garbage = false;
  bool disc_one_datagram = false;
  bool tunnels = false;
  // Copied into every unit, so the misbehaviour options apply to all units alike.
  quox::sim::Knobs knobs;
  bool recovery_all = false;
  // 0-based indices into the final unit list, which puts the --unit addresses before the --units
  // ones.
  std::vector<int> recovery_units;
  std::optional<quox::Bytes> peer_ip;
  std::optional<std::vector<quox::BeaconInfo>> beacons;
  std::optional<uint32_t> proto_version;
  bool verbose = false;
  quox::sim::OtaKnobs ota;
};

// Separates command-line mistakes, which main answers with usage text and exit code 2, from other
// failures.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

unsigned parse_type(const std::string& text) {
  quox::PacketType t;
  // A packet type name is tried first; otherwise base 0 reads decimal, 0x-prefixed hex or
  // 0-prefixed octal, so "0x1A" gives 26.
  if (quox::PacketType_Parse(text, &t)) return static_cast<unsigned>(t);
  size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole text must be consumed and the value must fit in one byte: "12x" fails because used
  // is 2, and "-1" fails because stoul wraps it to a huge value.
  if (used != text.size() || v > 0xFF) throw UsageError("not a packet type: " + text);
  return static_cast<unsigned>(v);
}

double parse_seconds(const std::string& text) {
  size_t used = 0;
  double v = -1;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // !(v >= 0) rejects negatives and also NaN, which fails every comparison.
  if (used != text.size() || !(v >= 0)) throw UsageError("not a number of seconds: " + text);
  return v;
}

// lo and hi are inclusive. Base 0 applies here too, so "010" reads as 8.
int parse_int(const std::string& text, int lo, int hi) {
  size_t used = 0;
  long v = 0;
  try {
    v = std::stol(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  // Values outside the range of long make stol throw, which becomes the same usage error.
  if (used != text.size() || v < lo || v > hi) throw UsageError("not a valid number: " + text);
  return static_cast<int>(v);
}

quox::Bytes parse_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw UsageError("not an IPv4 address: " + text);
  // The four bytes are kept in network order.
  return quox::Bytes(reinterpret_cast<const char*>(&a), 4);
}

int parse_ota_status(const std::string& text) {
  quox::OtaStatusCode code;
  if (quox::OtaStatusCode_Parse(text, &code)) return code;
  // A status that is not a known name must be a number in 0..2^30.
  return parse_int(text, 0, 1 << 30);
}

struct Option {
  std::string name;
  std::string value_name;  // empty: a flag without a value
  std::string help;
  std::function<void(Settings&, const std::string&)> apply;
};

// One entry per option; add new ones here.
const std::vector<Option>& options() {
  // parse_args looks options up in this table and usage lists them from it, both in table order,
  // so the order here is the order of the help text.
  static const std::vector<Option> table = {
      {"--unit", "ADDR[:PORT]", "play a unit on this address (repeatable)",
       [](Settings& s, const std::string& v) {
         const auto colon = v.rfind(':');
         if (colon == std::string::npos) {
           s.units.emplace_back(v, -1);
         } else {
           s.units.emplace_back(v.substr(0, colon), parse_int(v.substr(colon + 1), 0, 65535));
         }
       }},
      {"--units", "N", "play N units on 127.0.0.1 .. 127.0.0.N",
       [](Settings& s, const std::string& v) { s.unit_count = parse_int(v, 1, 254); }},
      {"--first-identity", "N", "give the units the identities (MAC, hostname, model, firmware) from number N on "
       "(default 0), so that the units of a second simulator differ from the first's",
       [](Settings& s, const std::string& v) { s.first_identity = parse_int(v, 0, 60000); }},
      {"--port", "PORT", "management port of units given without one (default 6601; 0 = any)",
       [](Settings& s, const std::string& v) { s.port = parse_int(v, 0, 65535); }},
      {"--silent", "TYPE", "never answer this request type (repeatable; name, hex or decimal)",
       [](Settings& s, const std::string& v) { s.knobs.silent_types.insert(parse_type(v)); }},
      {"--garbage", "TYPE", "answer this request type with an undecodable payload",
       [](Settings& s, const std::string& v) { s.knobs.garbage_types.insert(parse_type(v)); }},
      {"--close-on", "TYPE", "close the connection instead of answering this request type",
       [](Settings& s, const std::string& v) { s.knobs.close_types.insert(parse_type(v)); }},
      {"--delay", "SECONDS", "delay every answer",
       [](Settings& s, const std::string& v) { s.knobs.reply_delay = parse_seconds(v); }},
      {"--delay-type", "TYPE=SECONDS", "delay the answers to one request type",
       [](Settings& s, const std::string& v) {
         const auto eq = v.find('=');
         // Only the first '=' splits; repeating a type overwrites its earlier delay.
         if (eq == std::string::npos) throw UsageError("expected TYPE=SECONDS: " + v);
         s.knobs.delays[parse_type(v.substr(0, eq))] = parse_seconds(v.substr(eq + 1));
       }},
      {"--ack-status", "N", "status_code of acknowledgements (non-zero rejects commands)",
       [](Settings& s, const std::string& v) { s.knobs.ack_status = parse_int(v, 0, 1 << 30); }},
      {"--restart-downtime", "SECONDS", "how long a restarting unit refuses connections (default 1)",
       [](Settings& s, const std::string& v) { s.knobs.restart_downtime = parse_seconds(v); }},
      {"--log-interval", "SECONDS", "send a log line this often (default: never)",
       [](Settings& s, const std::string& v) { s.knobs.log_interval = parse_seconds(v); }},
      {"--recovery", "", "every unit runs in recovery mode",
       [](Settings& s, const std::string&) { s.recovery_all = true; }},
      {"--recovery-unit", "INDEX", "the unit of this index (0-based) runs in recovery mode",
       [](Settings& s, const std::string& v) { s.recovery_units.push_back(parse_int(v, 0, 1000)); }},
      {"--peer", "IPV4", "every unit reports a tunnel peer at this address",
       [](Settings& s, const std::string& v) { s.peer_ip = parse_ipv4(v); }},
      {"--beacon", "CH:PAN:RSSI", "the units' radios hear a network on channel CH (11-26) with PAN id PAN "
       "(hex) at RSSI dBm; repeatable",
       [](Settings& s, const std::string& v) {
         unsigned ch = 0, pan = 0;
         int rssi = 0;
         char tail = 0;
         // The %c after the last field catches trailing text: "15:1a2b:-40" fills three fields and
         // is accepted, while "15:1a2b:-40x" fills four and is rejected.
         if (std::sscanf(v.c_str(), "%u:%x:%d%c", &ch, &pan, &rssi, &tail) != 3 || ch < 11 || ch > 26 ||
             pan > 0xFFFF || rssi < -128 || rssi > 127)
           throw UsageError("expected CH:PAN:RSSI (channel 11-26, hex PAN id, dBm): " + v);
         // The optional becomes a list only at the first --beacon, so without any beacons the
         // units keep their own.
         if (!s.beacons) s.beacons.emplace();
         quox::BeaconInfo b;
         b.set_channel(ch);
         b.set_pan_id(pan);
         b.set_rssi_dbm(rssi);
         // Link quality is derived from RSSI as 2*(rssi+100), held to 0..255: -60 dBm gives 80,
         // -35 gives 130, and -110 gives 0.
         b.set_lqi(static_cast<uint32_t>(std::clamp(2 * (rssi + 100), 0, 255)));
         // The extended PAN id is eight copies of the PAN id's low byte.
         b.set_extended_pan_id(quox::Bytes(8, static_cast<char>(pan & 0xFF)));
         b.set_allowing_join(false);
         s.beacons->push_back(std::move(b));
       }},
      {"--proto-version", "X.Y.Z", "protocol version the units report (default 0.9.5)",
       [](Settings& s, const std::string& v) {
         unsigned a = 0, b = 0, c = 0;
         char tail = 0;
         if (std::sscanf(v.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 255 || b > 255 ||
             c > 255)
           throw UsageError("expected X.Y.Z: " + v);
         // Packs one byte per part, so 1.2.3 gives 0x010203. Parts over 255 are rejected above,
         // and trailing text is caught by %c as for --beacon.
         s.proto_version = a << 16 | b << 8 | c;
       }},
      {"--ota-begin-status", "CODE", "answer firmware BEGIN with this status (name or number)",
       [](Settings& s, const std::string& v) { s.ota.begin_status = parse_ota_status(v); }},
      {"--ota-chunk-status", "CODE@OFFSET", "answer the firmware chunk at OFFSET with this status",
       [](Settings& s, const std::string& v) {
         const auto at = v.find('@');
         // The text before the first '@' is the status; the text after it is the byte offset the
         // status applies to.
         if (at == std::string::npos) throw UsageError("expected CODE@OFFSET: " + v);
         s.ota.chunk_status = parse_ota_status(v.substr(0, at));
         s.ota.chunk_status_offset = static_cast<uint32_t>(parse_int(v.substr(at + 1), 0, 1 << 30));
       }},
      {"--ota-finish-status", "CODE", "answer a complete firmware FINISH with this status (default OTA_REBOOTING)",
       [](Settings& s, const std::string& v) { s.ota.finish_status = parse_ota_status(v); }},
      {"--ota-silent", "STAGE[@OFFSET]", "never answer BEGIN, FINISH or the CHUNK at OFFSET",
       [](Settings& s, const std::string& v) {
         const auto at = v.find('@');
         // substr up to npos takes the whole text when no '@' is present. The offset is set only
         // when one is given; otherwise silent_offset keeps its previous value.
         s.ota.silent_stage = v.substr(0, at);
         if (s.ota.silent_stage != "BEGIN" && s.ota.silent_stage != "CHUNK" && s.ota.silent_stage != "FINISH")
           throw UsageError("expected BEGIN, CHUNK@OFFSET or FINISH: " + v);
         if (at != std::string::npos)
           s.ota.silent_offset = static_cast<uint32_t>(parse_int(v.substr(at + 1), 0, 1 << 30));
       }},
      {"--ota-drop-at", "OFFSET", "close the connection when the firmware chunk at OFFSET arrives",
       [](Settings& s, const std::string& v) {
         s.ota.drop_at_offset = static_cast<uint32_t>(parse_int(v, 0, 1 << 30));
       }},
      {"--ota-no-reboot", "", "stay up after an accepted firmware FINISH",
       [](Settings& s, const std::string&) { s.ota.reboot_after_finish = false; }},
      {"--verbose", "", "print every received frame as a JSON line",
       [](Settings& s, const std::string&) { s.verbose = true; }},
      {"--disc-port", "PORT", "answer discovery probes on this UDP port (default 6602; 0 = any; -1 = off)",
       [](Settings& s, const std::string& v) { s.disc_port = parse_int(v, -1, 65535); }},
      {"--disc-bind", "ADDR", "address the discovery responder binds (default 127.0.0.1; 0.0.0.0 hears broadcasts)",
       [](Settings& s, const std::string& v) { s.disc_bind = v; }},
      {"--disc-no-address", "", "also announce a unit that reports no address",
       [](Settings& s, const std::string&) { s.disc_no_address = true; }},
      {"--disc-wrong-magic", "", "also send an announce with the wrong magic",
       [](Settings& s, const std::string&) { s.disc_wrong_magic = true; }},
      {"--disc-garbage", "", "also send a datagram of garbage with every answer",
       [](Settings& s, const std::string&) { s.disc_garbage = true; }},
      {"--disc-one-datagram", "", "send the announces of one answer in a single datagram",
       [](Settings& s, const std::string&) { s.disc_one_datagram = true; }},
      {"--tunnels", "", "a unit set to REMOTE whose master address is another simulated MASTER unit (or that "
       "finds its master automatically) attaches to it: both then report each other as tunnel peer",
       [](Settings& s, const std::string&) { s.tunnels = true; }},
  };
  return table;
}

void usage(std::ostream& out) {
  out << "usage: quox-sim [options]\n";
  for (const Option& o : options()) {
    // Options that take a value show "NAME VALUE". Padding brings the help column to 30
    // characters, and longer entries get a single space.
    std::string left = o.name + (o.value_name.empty() ? "" : " " + o.value_name);
    out << "  " << left << std::string(left.size() < 30 ? 30 - left.size() : 1, ' ') << o.help
        << "\n";
  }
}

Settings parse_args(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inline_value = false;
    // "--name=value" is split at the first '=' only for arguments starting with "--". A value
    // given this way is passed even to a flag, whose apply ignores it.
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    const Option* found = nullptr;
    for (const Option& o : options())
      if (o.name == arg) found = &o;
    // Anything not in the table, including a stray value, ends parsing with a usage error.
    if (!found) throw UsageError("unknown option: " + arg);
    if (!found->value_name.empty() && !inline_value) {
      if (i + 1 >= argc) throw UsageError(arg + " needs " + found->value_name);
      // The next argument is taken as the value whatever it looks like, so "--unit --verbose" uses
      // "--verbose" as the address.
      value = argv[++i];
    }
    found->apply(s, value);
  }
  return s;
}

/// Identities that differ between units, so a list of them looks like a real LAN.
quox::sim::UnitIdentity identity_for(int index) {
  // Models and firmware both cycle over four entries, so each model always pairs with the same
  // firmware; role and bridge mode alternate between even and odd indices.
  static const int models[] = {quox::DEVICE_MODEL_MG24, quox::DEVICE_MODEL_MG26,
                               quox::DEVICE_MODEL_KAMG24, quox::DEVICE_MODEL_KAMG26};
  static const char* firmware[] = {"1.2.0", "1.1.3", "1.2.1", "0.9.8"};
  quox::sim::UnitIdentity id;
  // n = index+1 goes big-endian into the last two bytes of the MAC and the EUI-64, so index 0
  // gives 00 01 and index 300 gives 01 2D.
  const unsigned n = static_cast<unsigned>(index) + 1;
  id.mac[4] = static_cast<char>((n >> 8) & 0xFF);
  id.mac[5] = static_cast<char>(n & 0xFF);
  id.eui64[6] = static_cast<char>((n >> 8) & 0xFF);
  id.eui64[7] = static_cast<char>(n & 0xFF);
  id.device_model = models[index % 4];
  id.board_name = quox::sim::board_name_of(id.device_model);
  id.firmware_version = firmware[index % 4];
  id.role = index % 2 == 0 ? quox::ROLE_COORDINATOR : quox::ROLE_ROUTER;
  id.bridge_mode = index % 2 == 0 ? quox::MODE_SERVER : quox::MODE_CLIENT;
  id.ota_device_id = quox::sim::ota_device_id_of(id.device_model);
  char host[32];
  // Zero-padded to four digits, so index 0 is quox-0001. --first-identity shifts the index, so a
  // second simulator's names continue the numbering.
  std::snprintf(host, sizeof host, "quox-%04u", n);
  id.hostname = host;
  return id;
}

std::string hex_of(const quox::Bytes& b, const char* sep) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(b[i]));
    // The separator goes only between bytes and only when it is non-empty: bytes AB 01 give
    // "AB:01" with ":" and "AB01" with "".
    if (i && *sep) out += sep;
    out += two;
  }
  return out;
}

}  // namespace

/// Ties simulated units together as real ones tie over the LAN: a REMOTE unit
/// whose master address is one of the other simulated units, running as MASTER,
/// is attached to it after a short while (as a remote needs a moment to reach its
/// master), and a remote that finds its master automatically takes the first
/// MASTER. Only the peers it set itself are ever cleared again.
class TunnelLinker {
 public:
  TunnelLinker(std::vector<std::unique_ptr<SimUnit>>& units, bool on) : units_(units) {
    // The thread runs only when linking is on; stop() works either way because it joins only a
    // joinable thread.
    if (on) thread_ = std::thread([this] { run(); });
  }
  ~TunnelLinker() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The flag is set under the mutex so that run() cannot miss it between checking its
      // predicate and starting to wait.
      stopping_ = true;
    }
    cv_.notify_all();
    // A second stop() finds the thread already joined and only sets the flag again, so the
    // destructor may follow an explicit stop().
    if (thread_.joinable()) thread_.join();
  }

 private:
  static quox::Bytes address_bytes(const std::string& address) {
    in_addr addr{};
    // An unparsable address yields empty bytes, which never equal a four-byte target address.
    if (inet_pton(AF_INET, address.c_str(), &addr) != 1) return {};
    return quox::Bytes(reinterpret_cast<const char*>(&addr), 4);
  }

  void run() {
    using namespace std::chrono_literals;
    // The pairs set in the previous round; only these are ever cleared.
    std::map<size_t, size_t> linked;  // remote index -> master index
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for returns true once stopping_ is set, ending the loop; otherwise it times out every
    // 400 ms and a new round runs. The lock is dropped during the round, so calls into the units
    // never keep stop() waiting for the mutex.
    while (!cv_.wait_for(lock, 400ms, [this] { return stopping_; })) {
      lock.unlock();
      std::map<size_t, size_t> want;
      for (size_t r = 0; r < units_.size(); ++r) {
        auto cfg = units_[r]->config();
        // Only units in MODE_CLIENT that are up look for a master; their config() is read once per
        // round.
        if (cfg.mode() != quox::MODE_CLIENT || !units_[r]->is_up()) continue;
        for (size_t m = 0; m < units_.size(); ++m) {
          // Candidates are the other units that are up and in MODE_SERVER, taken in index order;
          // the first match wins.
          if (m == r || !units_[m]->is_up() || units_[m]->config().mode() != quox::MODE_SERVER) continue;
          const bool by_address = cfg.target_ip() == address_bytes(units_[m]->address());
          // Automatic linking needs auto_discover together with a target of four zero bytes; the
          // first candidate then matches.
          const bool found = cfg.auto_discover() && cfg.target_ip() == quox::Bytes(4, '\0');
          if (by_address || found) {
            want[r] = m;
            break;
          }
        }
      }
      // Pairs that ended or changed are cleared on both sides before new pairs are set, so a unit
      // that was in a stale pair and is in a new one ends up with its new peer.
      for (const auto& [r, m] : linked) {
        if (want.count(r) && want[r] == m) continue;
        units_[r]->set_peer(std::nullopt);
        units_[m]->set_peer(std::nullopt);
      }
      // Every wanted pair is set again each round. When several remotes want the same master, its
      // peer is overwritten in remote order, so it ends up reporting the highest-indexed remote.
      for (const auto& [r, m] : want) {
        units_[r]->set_peer(address_bytes(units_[m]->address()));
        units_[m]->set_peer(address_bytes(units_[r]->address()));
      }
      linked = std::move(want);
      lock.lock();
    }
  }

  // A reference, so the vector must outlive the linker; main ensures this by declaring the linker
  // after the units.
  std::vector<std::unique_ptr<SimUnit>>& units_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // --help is looked for before parsing, so it prints usage and exits 0 even next to bad
    // options.
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      usage(std::cout);
      return 0;
    }
  }
  Settings settings;
  try {
    settings = parse_args(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "quox-sim: " << e.what() << "\n";
    usage(std::cerr);
    // Exit code 2 is for usage errors; 1 is used when a unit or the responder fails to start.
    return 2;
  }
  // With neither --unit nor --units, one unit is played, at 127.0.0.1.
  if (settings.units.empty() && settings.unit_count == 0) settings.unit_count = 1;
  // Loopback units are appended after the explicit ones, so --recovery-unit indices count the
  // --unit entries first.
  for (int i = 0; i < settings.unit_count; ++i)
    settings.units.emplace_back("127.0.0." + std::to_string(i + 1), -1);

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the blocked mask, so SIGINT and SIGTERM stay pending until the sigwait at the
  // end collects them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::mutex out_mutex;
  std::vector<std::unique_ptr<SimUnit>> units;
  nlohmann::ordered_json ready = {{"ready", true}, {"units", nlohmann::ordered_json::array()}};
  for (size_t i = 0; i < settings.units.size(); ++i) {
    const int index = static_cast<int>(i);
    UnitOptions o;
    o.bind_address = settings.units[i].first;
    // A port of -1 from --unit or --units means the --port value.
    o.port = static_cast<uint16_t>(settings.units[i].second < 0 ? settings.port
                                                                : settings.units[i].second);
    o.identity = identity_for(settings.first_identity + index);
    if (settings.proto_version) o.identity.proto_version = *settings.proto_version;
    o.knobs = settings.knobs;
    o.recovery = settings.recovery_all;
    // A unit runs in recovery if --recovery was given or any --recovery-unit names its index.
    for (int r : settings.recovery_units) o.recovery = o.recovery || r == index;
    o.peer_ip = settings.peer_ip;
    o.beacons = settings.beacons;
    auto unit = std::make_unique<SimUnit>(o);
    quox::sim::install_ota(*unit, settings.ota);
    if (settings.verbose) {
      // The observer may print from another thread; out_mutex keeps its lines and the ready line
      // from interleaving.
      unit->add_observer([&out_mutex, index](const quox::Frame& f) {
        nlohmann::ordered_json line = {
            {"rx", {{"unit", index}, {"type", f.type}, {"payload", hex_of(f.payload, "")}}}};
        std::lock_guard<std::mutex> lock(out_mutex);
        std::cout << line.dump() << std::endl;
      });
    }
    try {
      unit->start();
    } catch (const std::exception& e) {
      std::cerr << "quox-sim: " << e.what() << "\n";
      return 1;
    }
    const auto& id = unit->identity();
    ready["units"].push_back({{"index", index},
                              {"address", unit->address()},
                              {"port", unit->port()},
                              {"mac", hex_of(id.mac, ":")},
                              {"model", id.device_model},
                              {"role", id.role},
                              {"firmware_version", id.firmware_version},
                              {"hostname", id.hostname},
                              {"recovery", o.recovery}});
    // From here on units owns the unit. The ready entry was built from the started unit, so its
    // port is the one actually bound.
    units.push_back(std::move(unit));
  }
  // Further services of the simulated units (discovery responder, ...) start here,
  // before the ready line, so a test that read the line can use all of them.
  std::unique_ptr<quox::sim::DiscoveryResponder> responder;
  if (settings.disc_port >= 0) {
    quox::sim::ResponderOptions ro;
    ro.bind_address = settings.disc_bind;
    ro.port = static_cast<uint16_t>(settings.disc_port);
    ro.one_datagram = settings.disc_one_datagram;
    for (const auto& u : units) {
      quox::sim::AnnounceOptions a;
      a.identity = u->identity();
      // Units in recovery announce the recovery role instead of their identity's role.
      if (u->with_state([](quox::sim::UnitState& st) { return st.recovery; })) a.identity.role = quox::ROLE_RECOVERY;
      in_addr addr{};
      // Only a parsable, non-wildcard address is announced; otherwise ip stays empty and the tool
      // uses the sender's address.
      if (inet_pton(AF_INET, u->address().c_str(), &addr) == 1 && addr.s_addr != 0)
        a.ip = quox::Bytes(reinterpret_cast<const char*>(&addr), 4);
      a.config_port = u->port();
      ro.units.push_back(std::move(a));
    }
    if (settings.disc_no_address) {
      quox::sim::AnnounceOptions a;
      // The extra identity is numbered just past the real units so that it differs from all of
      // them. Its MAC is cleared and it gets no address.
      a.identity = identity_for(settings.first_identity + static_cast<int>(units.size()));
      a.identity.mac.clear();
      ro.units.push_back(std::move(a));
    }
    if (settings.disc_wrong_magic) {
      quox::sim::AnnounceOptions a;
      // Numbered one further, so it also differs from the no-address unit.
      a.identity = identity_for(settings.first_identity + static_cast<int>(units.size()) + 1);
      a.magic = 0x584F5551;  // the magic's bytes the wrong way round
      ro.extra_datagrams.push_back(
          quox::build_mgmt_frame(quox::PKT_TYPE_DISC_ANNOUNCE, quox::sim::announce_payload(a)));
    }
    if (settings.disc_garbage) {
      // Added after every answer: one raw datagram and one announce frame carrying a three-byte
      // payload.
      ro.extra_datagrams.push_back(quox::Bytes("\x55\xA1\x00\x04\xFF\xFF\xFF\xFF\x00 not a frame \x55\x55", 24));
      ro.extra_datagrams.push_back(quox::build_mgmt_frame(quox::PKT_TYPE_DISC_ANNOUNCE, quox::Bytes("\xFF\xFF\xFF", 3)));
    }
    responder = std::make_unique<quox::sim::DiscoveryResponder>(std::move(ro));
    try {
      responder->start();
    } catch (const std::exception& e) {
      std::cerr << "quox-sim: " << e.what() << "\n";
      return 1;
    }
    // port() gives the bound port, which matters when --disc-port 0 asked for any free port.
    ready["discovery_port"] = responder->port();
  }
  {
    std::lock_guard<std::mutex> lock(out_mutex);
    // std::endl flushes, so a reader waiting for this line gets it at once.
    std::cout << ready.dump() << std::endl;
  }
  // The linker starts after the ready line, so links form only once every service is running.
  TunnelLinker linker(units, settings.tunnels);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  // The linker is stopped first because its thread calls into the units; the responder and then
  // the units follow.
  linker.stop();
  if (responder) responder->stop();
  for (auto& u : units) u->stop();
  return 0;
}
