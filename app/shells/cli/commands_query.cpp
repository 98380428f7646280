// Reading units: discover, status, telemetry, config, log.
#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>

#include "app/host/host.h"
#include "app/shells/cli/commands.h"

namespace quox_app::cli {
namespace {

using Clock = Events::Clock;

// Gives the display text of a member, or "-" when the value is not an object or lacks that member.
// A member that is present but null still goes through show().
std::string text_of(const Json& object, const char* member) {
  return object.is_object() && object.contains(member) ? show(object[member]) : "-";
}

// Gives 0 when the value is not an object, the member is missing, or the member is not a number.
// Callers therefore cannot tell a missing field from a real zero.
std::int64_t number_of(const Json& object, const char* member) {
  if (!object.is_object() || !object.contains(member) || !object[member].is_number()) return 0;
  return object[member].get<std::int64_t>();
}

// A missing or non-numeric member becomes 0, so it is shown as formatted zero bytes rather than
// "-".
std::string bytes_of(const Json& object, const char* member) {
  return format_bytes(static_cast<double>(number_of(object, member)));
}

// Unlike number_of, a missing or non-numeric member shows as "-" rather than zero. Numbers get one
// decimal and a percent sign, so 12.34 prints as "12.3 %".
std::string percent_of(const Json& object, const char* member) {
  if (!object.is_object() || !object.contains(member) || !object[member].is_number()) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %%", object[member].get<double>());
  return buf;
}

// ---- discover --------------------------------------------------------------------

int run_discover(Session& session, const Output& out, std::optional<double> seconds) {
  // The scan time is chosen in order: the command's own --timeout, then the session's timeout
  // option, then 4 seconds. With neither option set, the scan lasts 4.0 s.
  const double scan = seconds.value_or(session.options().timeout.value_or(4.0));
  Json units;
  {
    // The braces end the spinner's lifetime as soon as the call returns, before any result is
    // printed.
    Spinner spinner(out, "Scanning for units...");
    units = session.call("discover_devices", Json::array({scan}));
  }
  // A reply that is not an array is taken as an error reply, and error_of pulls its message out
  // for the Failure.
  if (!units.is_array()) throw Failure(error_of(units));
  // JSON mode prints the list even when it is empty, so the "No units found" note only appears in
  // text mode.
  if (out.json()) {
    Json doc{{"success", true}, {"units", units}};
    out.document(doc);
    return EXIT_OK;
  }
  if (units.empty()) {
    out.note("No units found. Check that the units are powered and on this network.");
    return EXIT_OK;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& u : units) {
    std::string address = u.value("ip", "");
    const auto port = number_of(u, "config_port");
    if (port != 0 && port != 6601) address += ":" + std::to_string(port);
    std::string firmware = u.value("fw_version", "");
    // The suffix is added before painting, so the warning style covers both the version and the
    // note.
    if (u.value("update_required", false)) firmware = out.paint(firmware + " (update required)", Style::Warn);
    std::string model = u.value("model", "");
    if (u.value("is_recovery", false)) model += out.paint(" recovery", Style::Bad);
    // The cell order must match the header list passed to out.table below.
    rows.push_back({text_of(u, "hostname"), address, text_of(u, "mac"), model, firmware, text_of(u, "role_name"),
                    text_of(u, "bridge_mode_name")});
  }
  out.table({"NAME", "ADDRESS", "MAC", "MODEL", "FIRMWARE", "ROLE", "MODE"}, rows);
  out.note(std::to_string(units.size()) + (units.size() == 1 ? " unit found." : " units found."));
  return EXIT_OK;
}

// ---- status ----------------------------------------------------------------------

void show_status(const Output& out, const Json& s, const Json& config, const Target& target) {
  // The heading shows the unit's name, model and firmware, then flags for a pending update or
  // recovery mode. It is followed by a blank line before the grouped fields.
  std::string head = out.paint(unit_name(s, target), Style::Bold);
  head += "  " + s.value("model", std::string()) + "  firmware " + s.value("firmware_version", std::string());
  if (s.value("update_required", false)) head += out.paint("  update required", Style::Warn);
  if (s.value("is_recovery", false)) head += out.paint("  RECOVERY MODE", Style::Bad);
  out.line(head);
  out.line("");
  std::vector<Group> groups;
  // "Master address" is read from the configuration rather than the status, so it shows "-" when
  // the caller passes an empty or null config.
  groups.push_back({"Network",
                    {{"IP address", text_of(s, "ip_address")},
                     {"Addressing", text_of(s, "ip_mode_name")},
                     {"Netmask", text_of(s, "netmask")},
                     {"Gateway", text_of(s, "gateway")},
                     {"DNS server", text_of(s, "dns")},
                     {"Hostname", text_of(s, "hostname")},
                     {"MAC", text_of(s, "ethernet_mac")},
                     {"Bridge mode", text_of(s, "bridge_mode_name")},
                     {"Master address", text_of(config, "target_ip")},
                     {"Tunnel peer", text_of(s, "peer_ip")},
                     {"TLS", text_of(s, "tls_enabled")},
                     {"Authentication", text_of(s, "auth_required")}}});
  groups.push_back({"Zigbee",
                    {{"Role", text_of(s, "role_name")},
                     {"Network state", text_of(s, "network_state_name")},
                     {"Channel", text_of(s, "channel")},
                     {"PAN ID", format_hex(number_of(s, "pan_id"))},
                     {"Node ID", format_hex(number_of(s, "node_id"))},
                     {"EUI-64", text_of(s, "eui64")},
                     {"TX power", std::to_string(number_of(s, "tx_power_dbm")) + " dBm"},
                     {"EZSP version", text_of(s, "ezsp_version")},
                     {"Radio link (EZSP)", text_of(s, "ezsp_connected")},
                     {"Peer in neighbour table", text_of(s, "peer_in_neighbor_table")}}});
  groups.push_back({"Hardware",
                    {{"Model", text_of(s, "model")},
                     {"Board", text_of(s, "board_name")},
                     {"PCB revision", text_of(s, "pcb_revision_str")},
                     {"Firmware", text_of(s, "firmware_version")},
                     {"Protocol", text_of(s, "proto_version_str")},
                     {"Last boot", text_of(s, "boot_reason_name")},
                     {"RAM", bytes_of(s, "ram_total")},
                     {"Flash", bytes_of(s, "flash_total")},
                     {"OTA device ID", text_of(s, "ota_device_id")},
                     {"Factory certified", text_of(s, "factory_certified")}}});
  out.groups(groups);
  // A missing "clients" member falls back to an empty array. A member that is not an array is also
  // printed as "none" below.
  const Json& clients = s.contains("clients") ? s["clients"] : Json::array();
  out.line("");
  out.line(out.paint("Tunnel clients", Style::Bold));
  if (!clients.is_array() || clients.empty()) {
    out.line("  none");
    return;
  }
  // Client states 0 to 2 are shown by name; any other value is shown as its number, so state 5
  // prints "5". A missing state reads as 0 and shows "disconnected".
  static const char* states[] = {"disconnected", "connected", "attached"};
  std::vector<std::vector<std::string>> rows;
  for (const Json& c : clients) {
    const auto state = number_of(c, "state");
    // A null node ID or receive age prints "-" instead of going through format_hex or gaining the
    // " ms" suffix.
    rows.push_back({"  " + text_of(c, "slot"), state >= 0 && state < 3 ? states[state] : std::to_string(state),
                    text_of(c, "peer_ip"),
                    c["peer_node_id"].is_null() ? "-" : format_hex(number_of(c, "peer_node_id")),
                    text_of(c, "peer_channel"), format_uptime(static_cast<double>(number_of(c, "uptime_sec"))),
                    c["rx_age_ms"].is_null() ? "-" : text_of(c, "rx_age_ms") + " ms"});
  }
  out.table({"  SLOT", "STATE", "PEER", "NODE", "CHANNEL", "UPTIME", "LAST RECEIVE"}, rows);
}

// JSON output carries only the status, while text output also passes the configuration so the
// Master address row can be filled.
int run_status(Session& session, const Output& out, const std::string& host) {
  const Target target = parse_target(host);
  const Json result = session.connect(target);
  if (out.json()) {
    Json doc = unit_document(target);
    doc["status"] = result["status"];
    out.document(doc);
  } else {
    show_status(out, result["status"], result["config"], target);
  }
  return EXIT_OK;
}

// ---- telemetry -------------------------------------------------------------------

void show_telemetry(const Output& out, const Json& t) {
  out.groups({{"Telemetry",
               {{"Uptime", format_uptime(static_cast<double>(number_of(t, "uptime_sec")))},
                {"Bridge uptime", format_uptime(static_cast<double>(number_of(t, "bridge_uptime_sec")))},
                {"Radio uptime", format_uptime(static_cast<double>(number_of(t, "ezsp_uptime_sec")))},
                {"Connected peers", text_of(t, "connected_peers")},
                {"CPU load", percent_of(t, "cpu_total_percent")},
                {"Heap free", bytes_of(t, "heap_free")},
                {"Heap low mark", bytes_of(t, "heap_min_free")},
                {"Heap total", bytes_of(t, "heap_total")},
                {"RAM in use", percent_of(t, "ram_in_use_percent")},
                {"Packets received", text_of(t, "rx_packets")},
                {"Packets sent", text_of(t, "tx_packets")},
                {"Bytes received", bytes_of(t, "rx_bytes")},
                {"Packet errors", text_of(t, "err_packets")},
                {"Drops", text_of(t, "total_drops")},
                {"Peer LQI", text_of(t, "peer_lqi")},
                {"Peer cost in/out", text_of(t, "peer_in_cost") + " / " + text_of(t, "peer_out_cost")},
                {"MCU temperature", text_of(t, "mcu_temperature_c") + " °C"}}}});
}

int run_telemetry(Session& session, const Output& out, const std::string& host, std::optional<double> watch) {
  const Target target = parse_target(host);
  const Json connected = session.connect(target);
  // The telemetry returned by connect is reused when present; otherwise one get_telemetry call
  // fills it before the first reading.
  Json telemetry = connected["telemetry"];
  if (telemetry.is_null()) telemetry = session.call_ok("get_telemetry")["telemetry"];
  // Interrupts are enabled only for --watch, since a single reading returns straight away.
  if (watch) session.events().set_interruptible(true);
  // Deadlines advance by a fixed step from the previous deadline, not from the time a reading
  // finished, so the cadence does not drift.
  auto next = Clock::now();
  for (bool first = true;; first = false) {
    // The first pass shows the telemetry already fetched above; each later pass fetches it afresh.
    if (!first) telemetry = session.call_ok("get_telemetry")["telemetry"];
    // Wall-clock seconds since the epoch, with fractions; used for the JSON "time" field and the
    // text time stamp.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (out.json()) {
      Json doc = unit_document(target);
      if (watch) doc["time"] = now;
      doc["telemetry"] = telemetry;
      // Watching writes one document per line per reading; a single reading writes one whole
      // document.
      watch ? out.document_line(doc) : out.document(doc);
    } else {
      // Each reading in text mode is headed by the first eight characters of the formatted clock,
      // with a blank line before every heading except the first.
      if (watch) out.line((first ? "" : "\n") + out.paint(format_clock(now).substr(0, 8), Style::Dim));
      show_telemetry(out, telemetry);
    }
    if (!watch) return EXIT_OK;
    // For example, --watch 0.5 adds 500 ms to the deadline on each pass.
    next += std::chrono::milliseconds(static_cast<long long>(*watch * 1000));
    // When readings take longer than the interval, next falls behind now. The sleep then returns
    // at once and readings run back to back until the schedule catches up. A true result from
    // sleep_until ends the command with EXIT_OK.
    if (session.events().sleep_until(std::max(next, Clock::now()))) return EXIT_OK;
  }
}

// ---- config ----------------------------------------------------------------------

int run_config(Session& session, const Output& out, const std::string& host) {
  const Target target = parse_target(host);
  const Json connected = session.connect(target);
  // Reuses the configuration that connect returned, falling back to get_config when it is null.
  Json config = connected["config"];
  // In recovery mode the unit keeps no configuration to read; the host says so.
  if (config.is_null()) config = session.call_ok("get_config")["config"];
  if (out.json()) {
    Json doc = unit_document(target);
    doc["config"] = config;
    out.document(doc);
    return EXIT_OK;
  }
  // The heading name comes from the status returned by connect, not from the configuration.
  out.line(out.paint(unit_name(connected["status"], target), Style::Bold));
  out.line("");
  // The auto-discover setting is shown only when the mode name is exactly "REMOTE"; any other mode
  // shows "-".
  const bool remote = config.value("bridge_mode_name", std::string()) == "REMOTE";
  out.groups({{"Bridge",
               {{"Bridge mode", text_of(config, "bridge_mode_name")},
                {"Master address", text_of(config, "target_ip")},
                {"Master port", text_of(config, "target_port")},
                {"Find the master automatically", remote ? text_of(config, "auto_discover") : "-"}}},
              {"Network",
               {{"Addressing", text_of(config, "ip_mode_name")},
                {"Static IP address", text_of(config, "static_ip")},
                {"Netmask", text_of(config, "static_netmask")},
                {"Gateway", text_of(config, "static_gateway")},
                {"DNS server", text_of(config, "static_dns")},
                {"Hostname", text_of(config, "hostname")}}},
              {"Zigbee",
               {{"Role", text_of(config, "role_name")},
                {"TX power", std::to_string(number_of(config, "tx_power_dbm")) + " dBm"}}},
              {"Security",
               {{"TLS", text_of(config, "tls_enabled")},
                {"Authentication", text_of(config, "auth_enabled")},
                {"Raw MAC", text_of(config, "rawmac_enabled")},
                {"Configuration version", text_of(config, "version")}}}});
  return EXIT_OK;
}

// ---- log -------------------------------------------------------------------------

std::string seconds_text(double s) {
  // %g drops trailing zeros, so 3.0 prints as "3" and 0.5 as "0.5" in the listening note.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// Options for the log command, filled in directly by the command-line parser. listen is used only
// when follow is false.
struct LogArgs {
  std::string host;
  bool follow = false;
  bool since_connect = false;
  double listen = 3.0;
};

int run_log(Session& session, const Output& out, const LogArgs& args) {
  using namespace std::chrono;
  const Target target = parse_target(args.host);
  // Interrupts are enabled before connecting, and for both modes, since the loop below ends on a
  // stop request.
  session.events().set_interruptible(true);
  const Json connected = session.connect(target);
  // Wall-clock seconds at connection time; --since-connect stamps are measured from here.
  const double connected_at = duration<double>(system_clock::now().time_since_epoch()).count();
  out.note("Log of " + unit_name(connected["status"], target) +
           (args.follow ? std::string("; Ctrl-C ends.") : "; listening " + seconds_text(args.listen) + " s."));
  // Following never reaches the end time; otherwise --for 2.5 ends listening after llround(2500) =
  // 2500 ms.
  const auto end = args.follow ? Clock::time_point::max() : Clock::now() + milliseconds(llround(args.listen * 1000));
  // A connection that ended (the unit restarted) reopens at the next command:
  // a ping now and then keeps the stream going.
  auto next_ping = Clock::now() + seconds(2);
  bool lost = false;
  // The loop ends on Ctrl-C or at the end time, and both exits return EXIT_OK.
  while (!session.events().stop_requested() && Clock::now() < end) {
    // Waits for a log event until the earlier of the end time and the next ping time, so pings are
    // not delayed by a quiet log.
    auto event = session.events().next("onLogMessage", std::min(end, next_ping));
    if (event) {
      const Json& entry = event->payload;
      if (out.json()) {
        // JSON mode prints each raw entry on its own line, without adding time stamps.
        out.document_line(entry);
        continue;
      }
      const double at = entry.value("timestamp", 0.0);
      char rel[32];
      // The offset is printed with three decimals in a nine-wide field. An entry 12.3456 s after
      // connecting shows "+   12.346"; a missing timestamp reads as 0 and gives a large negative
      // offset.
      std::snprintf(rel, sizeof rel, "+%9.3f", at - connected_at);
      const std::string stamp = args.since_connect ? std::string(rel) : format_clock(at);
      out.line(out.paint(stamp, Style::Dim) + "  " + entry.value("text", std::string()));
      continue;
    }
    // Pings are sent only when following, every 2 seconds. The lost flag makes the "lost" and
    // "back" notes print once per change of state rather than on every ping.
    if (Clock::now() >= next_ping && args.follow) {
      next_ping = Clock::now() + seconds(2);
      const Json ping = session.call("ping");
      if (!ping.value("success", false) && !lost) {
        lost = true;
        out.note("Connection lost (" + error_of(ping) + "); trying again.");
      } else if (ping.value("success", false) && lost) {
        lost = false;
        out.note("Connection back.");
      }
    } else if (Clock::now() >= next_ping) {
      next_ping = Clock::now() + seconds(2);
    }
  }
  return EXIT_OK;
}

}  // namespace

// Each subcommand stores its option values in shared_ptr-owned storage. The parser writes into
// that storage, and the registry lambda keeps it alive and reads it when the command runs.
void add_query_commands(CLI::App& app, Registry& registry) {
  {
    // The 4.0 here is only the parser's storage default. The value is passed on only if --timeout
    // was given, so otherwise run_discover falls back to the session timeout.
    auto seconds = std::make_shared<double>(4.0);
    CLI::App* sub = add_command(app, "discover", "List the units on the local networks (UDP broadcast)",
                                "  quox-config discover\n  quox-config discover --timeout 8 --json\n");
    // Values outside 0.1 to MAX_DISCOVERY_SECONDS are rejected by the parser before run_discover
    // runs.
    auto* opt = sub->add_option("--timeout", *seconds, "Seconds to listen for answers (default 4, at most 60)")
                    ->check(CLI::Range(0.1, MAX_DISCOVERY_SECONDS));
    registry[sub] = [seconds, opt](Session& s, const Output& o) {
      return run_discover(s, o, opt->count() ? std::optional<double>(*seconds) : std::nullopt);
    };
  }
  {
    auto host = std::make_shared<std::string>();
    CLI::App* sub = add_command(app, "status", "Show a unit's network, Zigbee and hardware status",
                                "  quox-config status 192.168.1.20\n  quox-config status quox-0001.local:6601 --json\n");
    sub->add_option("host", *host, "The unit: HOST[:PORT]")->required();
    registry[sub] = [host](Session& s, const Output& o) { return run_status(s, o, *host); };
  }
  {
    auto host = std::make_shared<std::string>();
    // The zero default is never used as an interval: without --watch the lambda passes nullopt and
    // telemetry is read once.
    auto watch = std::make_shared<double>(0);
    CLI::App* sub = add_command(app, "telemetry", "Show a unit's counters and load, once or repeatedly",
                                "  quox-config telemetry 192.168.1.20\n"
                                "  quox-config telemetry 192.168.1.20 --watch 5 --json\n");
    sub->add_option("host", *host, "The unit: HOST[:PORT]")->required();
    // Intervals are limited to between 0.2 s and one day (86400 s).
    auto* opt = sub->add_option("--watch", *watch, "Read again every S seconds until Ctrl-C")
                    ->check(CLI::Range(0.2, 86400.0));
    registry[sub] = [host, watch, opt](Session& s, const Output& o) {
      return run_telemetry(s, o, *host, opt->count() ? std::optional<double>(*watch) : std::nullopt);
    };
  }
  {
    auto host = std::make_shared<std::string>();
    CLI::App* sub = add_command(app, "config", "Show a unit's stored configuration",
                                "  quox-config config 192.168.1.20\n  quox-config config 192.168.1.20 --json\n");
    sub->add_option("host", *host, "The unit: HOST[:PORT]")->required();
    registry[sub] = [host](Session& s, const Output& o) { return run_config(s, o, *host); };
  }
  {
    // One shared LogArgs receives the host, both flags and --for, and is passed whole to run_log.
    auto args = std::make_shared<LogArgs>();
    CLI::App* sub = add_command(app, "log", "Show a unit's log lines as they arrive, with local time stamps",
                                "  quox-config log 192.168.1.20 --follow\n"
                                "  quox-config log 192.168.1.20 --since-connect --for 10\n");
    sub->add_option("host", args->host, "The unit: HOST[:PORT]")->required();
    sub->add_flag("-f,--follow", args->follow, "Keep showing lines until Ctrl-C");
    sub->add_flag("--since-connect", args->since_connect,
                  "Stamp lines with the seconds since the connection was made instead of the clock time");
    // --for is accepted even with --follow but has no effect then, since following never reaches
    // an end time.
    sub->add_option("--for", args->listen, "Without --follow: seconds to listen (default 3)")
        ->check(CLI::Range(0.1, 86400.0));
    registry[sub] = [args](Session& s, const Output& o) { return run_log(s, o, *args); };
  }
}

}  // namespace quox_app::cli
