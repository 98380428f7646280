// Firmware: what the catalogue offers (firmware) and updating a unit (flash).
#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "app/shells/cli/commands.h"
#include "quox/constants.h"

namespace quox_app::cli {
namespace {

using Clock = Events::Clock;
namespace fs = std::filesystem;

/// "newer", "older" or "installed": an offered version against the unit's.
std::string relation(const std::string& offered, const std::string& installed) {
  const auto a = quox::parse_firmware_version(offered);
  const auto b = quox::parse_firmware_version(installed);
  if (!a || !b) return offered == installed ? "installed" : "-";
  if (*a == *b) return "installed";
  return *a > *b ? "newer" : "older";
}

// ---- firmware --------------------------------------------------------------------

int run_firmware(Session& session, const Output& out, const std::string& host, const std::string& channel) {
  const Target target = parse_target(host);
  const Json connected = session.connect(target);
  const std::string installed = connected["status"].value("firmware_version", std::string());
  const Json result = session.call_ok("check_firmware_update", Json::array({channel}));
  Json offers = Json::array();
  for (Json entry : result["firmwares"]) {
    entry["relation"] = relation(entry.value("version", std::string()), installed);
    offers.push_back(entry);
  }
  if (out.json()) {
    Json doc = unit_document(target);
    doc["installed"] = installed;
    doc["channel"] = channel;
    doc["firmwares"] = offers;
    out.document(doc);
    return EXIT_OK;
  }
  out.line(unit_name(connected["status"], target) + ": " + connected["status"].value("model", std::string()) +
           ", firmware " + installed + " installed; channel " + channel + ".");
  std::vector<std::vector<std::string>> rows;
  for (const Json& f : offers) {
    const std::string rel = f["relation"];
    const Style style = rel == "newer" ? Style::Good : rel == "installed" ? Style::Bold : Style::Dim;
    rows.push_back({f.value("version", std::string()), show(f["date"]),
                    f["size"].is_number() ? format_bytes(f["size"].get<double>()) : "-",
                    f.value("prod", false) ? "production" : "pre-release", out.paint(rel, style)});
  }
  out.table({"VERSION", "DATE", "SIZE", "RELEASE", "AGAINST INSTALLED"}, rows);
  return EXIT_OK;
}

// ---- flash -----------------------------------------------------------------------

struct FlashArgs {
  std::string host;
  std::string file;
  bool latest = false;
  std::string channel = "stable";
  double wait_limit = 90;
};

/// The image's make, model and size against the unit, before anything is sent:
/// the host judges the file as it does for the page; the size must fit the
/// unit's flash. Returns the image's version, when it names one.
std::string check_image(Session& session, const fs::path& file, const Json& status, const std::string& what) {
  const Json info = session.call_ok("inspect_firmware_file", Json::array({file.string()}));
  if (!info.value("valid", false)) throw Failure(what + " is not a usable firmware image: " + show(info["problem"]));
  const auto size = info.value("file_size", std::uint64_t{0});
  const auto flash = status.value("flash_total", std::uint64_t{0});
  if (flash > 0 && size > flash)
    throw Failure(what + " has " + std::to_string(size) + " bytes, more than the unit's flash of " +
                  std::to_string(flash) + " bytes");
  if (info["model_matches"] == false)
    throw Failure(what + " is for '" + show(info["product_id"]) + "', but the unit is '" + show(info["target_model"]) +
                  "'");
  return info["version"].is_string() ? info["version"].get<std::string>() : std::string();
}

int run_flash(Session& session, const Output& out, const FlashArgs& args) {
  using namespace std::chrono;
  const Target target = parse_target(args.host);
  if (args.latest == !args.file.empty()) throw UsageError("give either FILE or --latest");
  fs::path file;
  if (!args.latest) {
    file = fs::absolute(args.file);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw UsageError("FILE: file not found: " + args.file);
  }

  const Json connected = session.connect(target);
  const Json& status = connected["status"];
  const std::string name = unit_name(status, target);
  const std::string before = status.value("firmware_version", std::string());

  Json start_args;
  std::string source;
  std::uint64_t size = 0;
  if (args.latest) {
    const Json offers = session.call_ok("check_firmware_update", Json::array({args.channel}));
    const Json& latest = offers["firmwares"][0];
    source = "version " + latest.value("version", std::string()) + " (" + args.channel + ")";
    if (latest["size"].is_number() && latest["size"].get<std::int64_t>() > 0) {
      size = latest["size"].get<std::uint64_t>();
      const auto flash = status.value("flash_total", std::uint64_t{0});
      if (flash > 0 && size > flash)
        throw Failure(source + " has " + std::to_string(size) + " bytes, more than the unit's flash of " +
                      std::to_string(flash) + " bytes");
    }
    start_args = Json::array({"online", "", args.channel, latest.value("link", std::string())});
  } else {
    source = file.filename().string();
    const std::string version = check_image(session, file, status, source);
    if (!version.empty()) source += ", version " + version;
    size = fs::file_size(file);
    start_args = Json::array({"local", file.string()});
  }
  out.note("Flashing " + source + (size ? " (" + format_bytes(static_cast<double>(size)) + ")" : "") + " to " +
           name + ", firmware " + before + ". Keep the unit powered.");

  const auto began = Clock::now();
  session.call_ok("start_firmware_flash", start_args);
  Progress progress(out);
  Json state;
  // Each step waits for the unit at most a few seconds; a run that reports
  // nothing for a minute has stopped without saying so.
  while (true) {
    auto event = session.events().next("onOtaProgress", Clock::now() + seconds(60));
    state = event ? event->payload : session.call("get_ota_progress");
    progress.update(state.value("state", std::string()), state.value("stage", std::string()),
                    state.value("bytes_written", std::uint64_t{0}), state.value("total_size", std::uint64_t{0}),
                    state.value("percent", 0));
    if (!state.value("in_progress", true) || state.value("state", std::string()) == "ERROR") break;
    if (!event) throw Failure("The firmware update stopped reporting progress");
  }
  progress.finish();
  if (!state.value("complete", false)) throw Failure(show(state["error"]));
  const double transfer = duration<double>(Clock::now() - began).count();

  out.note("Image verified; waiting for " + target.text() + " to restart...");
  std::optional<Json> back;
  {
    Spinner spinner(out, "Waiting for " + target.text() + "...");
    back = session.wait_for_return(target, Clock::now(), milliseconds(llround(args.wait_limit * 1000)));
  }
  if (!back)
    throw Failure("The image was flashed, but " + target.text() + " did not come back within " +
                      std::to_string(llround(args.wait_limit)) + " s",
                  EXIT_UNREACHABLE);
  const std::string after = (*back)["status"].value("firmware_version", std::string());
  if (out.json()) {
    Json doc = unit_document(target);
    doc["source"] = args.latest ? Json("online") : Json(file.string());
    doc["bytes"] = state.value("total_size", std::uint64_t{0});
    doc["seconds"] = std::round(transfer * 100) / 100;
    doc["previous_version"] = before;
    doc["firmware_version"] = after;
    out.document(doc);
  } else if (!out.quiet()) {
    out.line(unit_name((*back)["status"], target) + ": firmware " + before + " -> " +
             out.paint(after, Style::Good) + ".");
  }
  return EXIT_OK;
}

}  // namespace

void add_firmware_commands(CLI::App& app, Registry& registry) {
  {
    auto host = std::make_shared<std::string>();
    auto channel = std::make_shared<std::string>("stable");
    CLI::App* sub = add_command(app, "firmware", "List the firmware the catalogue offers for a unit",
                                "  quox-config firmware 192.168.1.20\n"
                                "  quox-config firmware 192.168.1.20 --channel dev --json\n");
    sub->add_option("host", *host, "The unit: HOST[:PORT]")->required();
    sub->add_option("--channel", *channel, "stable (production images) or dev (all images)")
        ->check(CLI::IsMember({"stable", "dev"}));
    registry[sub] = [host, channel](Session& s, const Output& o) { return run_firmware(s, o, *host, *channel); };
  }
  {
    auto args = std::make_shared<FlashArgs>();
    CLI::App* sub = add_command(app, "flash", "Update a unit's firmware from a file or the catalogue",
                                "  quox-config flash 192.168.1.20 firmware.gbl\n"
                                "  quox-config flash 192.168.1.20 --latest --channel dev\n"
                                "The image is checked against the unit (model, size) before anything is sent;\n"
                                "the unit restarts afterwards and its new firmware version is read back.\n");
    sub->add_option("host", args->host, "The unit: HOST[:PORT]")->required();
    sub->add_option("file", args->file, "GBL image to flash");
    sub->add_flag("--latest", args->latest, "Flash the newest image of the channel from the catalogue");
    sub->add_option("--channel", args->channel, "With --latest: stable (default) or dev")
        ->check(CLI::IsMember({"stable", "dev"}));
    sub->add_option("--wait-limit", args->wait_limit, "Seconds to wait for the unit to restart (default 90)")
        ->check(CLI::Range(1.0, 3600.0));
    registry[sub] = [args](Session& s, const Output& o) { return run_flash(s, o, *args); };
  }
}

}  // namespace quox_app::cli
