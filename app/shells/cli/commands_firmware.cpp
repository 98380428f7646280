// Firmware: what the catalogue offers (firmware) and updating a unit (flash).
#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "app/shells/cli/commands.h"
#include "quox/constants.h"

namespace quox_app::cli {
namespace {

using Clock = Events::Clock;
namespace fs = std::filesystem;

/// "newer", "older" or "installed": an offered version against the unit's.
std::string relation(const std::string& offered, const std::string& installed) {
  // Both sides go through quox::parse_firmware_version. If either fails to parse, only identical
  // text counts as installed, and anything else gives "-".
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
  // A missing version reads as empty, which relation then compares as text.
  const std::string installed = connected["status"].value("firmware_version", std::string());
  // Asks the host for the catalogue's offers on the chosen channel after connecting to the unit.
  const Json result = session.call_ok("check_firmware_update", Json::array({channel}));
  Json offers = Json::array();
  // Each entry is taken by value, so adding "relation" leaves result unchanged.
  for (Json entry : result["firmwares"]) {
    entry["relation"] = relation(entry.value("version", std::string()), installed);
    offers.push_back(entry);
  }
  // JSON output carries the host's entries as they are, each with its added relation.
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
    // Newer offers show as good, the installed one bold, and anything else dim.
    const Style style = rel == "newer" ? Style::Good : rel == "installed" ? Style::Bold : Style::Dim;
    // Size is formatted only when numeric; a missing or false "prod" reads as pre-release.
    rows.push_back({f.value("version", std::string()), show(f["date"]),
                    f["size"].is_number() ? format_bytes(f["size"].get<double>()) : "-",
                    f.value("prod", false) ? "production" : "pre-release", out.paint(rel, style)});
  }
  out.table({"VERSION", "DATE", "SIZE", "RELEASE", "AGAINST INSTALLED"}, rows);
  return EXIT_OK;
}

// ---- flash -----------------------------------------------------------------------

struct FlashArgs {
  /// HOST… FILE, or HOST… with --latest, or nothing with --all-outdated.
  std::vector<std::string> operands;
  // Filled by run_flash_many from the single remaining operand.
  std::string host;
  // The last operand when --latest is not given; run_flash_many moves it off the operand list.
  std::string file;
  bool latest = false;
  // Takes no operands; the units are found by discovery.
  bool all_outdated = false;
  /// Install the version the unit already runs.
  bool reflash = false;
  /// Install an image below the tool's minimum firmware version.
  bool force = false;
  // Used with --latest and --all-outdated; a one-unit flash from a file sends "stable" whatever
  // this holds.
  std::string channel = "stable";
  // Seconds run_flash waits for the unit to answer again after the image is verified.
  double wait_limit = 90;
  // Checked for 1 to 16 both by CLI11 and by run_flash_many.
  int parallel = 4;
  // Passed to discover_devices as the listening time.
  double discover_seconds = 4;
};

/// Asks before a step the user must allow in so many words; --yes answers for
/// a script, and without a terminal nothing else does.
void ask_or_stop(Session& session, const Output& out, const std::string& question) {
  // --yes answers every question asked through here.
  if (session.options().yes) return;
  // A script's piped "y" is no answer to a question it never saw.
  if (::isatty(STDIN_FILENO) != 1)
    throw Failure(question + " Not confirmed: without a terminal, add --yes; nothing was flashed");
  // A no is a Failure, so the caller stops before any flash is started.
  if (!out.confirm(question)) throw Failure("Not confirmed; nothing was flashed");
}

/// An image below the tool's minimum firmware is refused unless --force, and then
/// asked about once more.
void allow_below_minimum(Session& session, const Output& out, const FlashArgs& args, const std::string& what,
                         const std::string& version, const std::string& units) {
  // Returns at once for versions that quox::firmware_update_required does not flag.
  if (!quox::firmware_update_required(version)) return;
  // `units` names who would be affected, such as a unit's name or "every unit".
  const std::string why = what + " has firmware " + version + ", older than " + quox::MIN_FIRMWARE_VERSION_STR +
                          ", the oldest this tool works with; " + units + " would only show \"Update required\"";
  // Without --force this is a failure; with it the user is asked once more, and --yes answers that
  // too.
  if (!args.force) throw Failure(why + ". Nothing was flashed (--force flashes it anyway)");
  ask_or_stop(session, out, why + ". Flash it anyway?");
}

/// The image's make, model and size against the unit, before anything is sent:
/// the host judges the file as it does for the page; the size must fit the
/// unit's flash. Returns the image's version, when it names one.
std::string check_image(Session& session, const fs::path& file, const Json& status, const std::string& what) {
  // The host inspects the file by path; an invalid image stops with the host's problem text.
  const Json info = session.call_ok("inspect_firmware_file", Json::array({file.string()}));
  if (!info.value("valid", false)) throw Failure(what + " is not a usable firmware image: " + show(info["problem"]));
  const auto size = info.value("file_size", std::uint64_t{0});
  const auto flash = status.value("flash_total", std::uint64_t{0});
  // A flash_total of 0 or missing means unknown, and the size check is skipped.
  if (flash > 0 && size > flash)
    throw Failure(what + " has " + std::to_string(size) + " bytes, more than the unit's flash of " +
                  std::to_string(flash) + " bytes");
  // Only an explicit false refuses the image; any other value lets it pass.
  if (info["model_matches"] == false)
    throw Failure(what + " is for '" + show(info["product_id"]) + "', but the unit is '" + show(info["target_model"]) +
                  "'");
  // An empty result means the image names no version, which callers treat as unknown.
  return info["version"].is_string() ? info["version"].get<std::string>() : std::string();
}

// ---- flash of several units --------------------------------------------------------

/// One unit's line of the fleet's progress, as a person reads it.
std::string fleet_line(const Json& u) {
  // A missing port reads as 6601.
  const std::string unit = Target{u.value("host", std::string()), u.value("port", 6601)}.text();
  const std::string state = u.value("state", std::string());
  if (state == "FLASHING") return unit + ": flashing " + std::to_string(u.value("percent", 0)) + "%";
  if (state == "REBOOTING") return unit + ": installing and restarting";
  if (state == "DONE")
    return unit + ": done, firmware " + show(u["from_version"]) + " -> " + show(u["final_version"]);
  if (state == "FAILED") return unit + ": failed: " + show(u["error"]);
  if (state == "SKIPPED") {
    if (u["skipped"] == "same") return unit + ": already on " + show(u["from_version"]) + ", nothing flashed";
    return unit + ": runs " + show(u["from_version"]) + ", newer than " + show(u["image_version"]) +
           "; not downgraded (flash it alone to downgrade)";
  }
  // CONNECTING reads as "connecting"; any other state, including a missing one, reads as
  // "waiting".
  return unit + ": " + (state == "CONNECTING" ? std::string("connecting") : std::string("waiting"));
}

/// Updates `units` through the host's multi-unit update, printing a line per unit
/// whenever its state changes or its transfer passes another quarter, then a
/// summary. Exit status 1 when any unit failed.
int run_fleet(Session& session, const Output& out, const Json& units, const Json& source, const FlashArgs& args) {
  using namespace std::chrono;
  // Argument order: the unit list, each source item spread out, the parallel count, then the
  // options object.
  Json call_args = Json::array({units});
  for (const Json& a : source) call_args.push_back(a);
  call_args.push_back(args.parallel);
  call_args.push_back(Json{{"reflash", args.reflash}, {"below_minimum", args.force}});
  out.note("Updating " + std::to_string(units.size()) + " units, at most " + std::to_string(args.parallel) +
           " at a time. Keep them powered.");
  session.call_ok("start_fleet_update", call_args);
  // The last printed key per unit, by position. It starts empty, so the first report of every unit
  // prints.
  std::vector<std::string> shown(units.size());
  Json progress;
  while (true) {
    // Waits up to 60 s for an event; without one, get_fleet_progress is polled once.
    auto event = session.events().next("onFleetProgress", Clock::now() + seconds(60));
    progress = event ? event->payload : session.call("get_fleet_progress");
    const Json& list = progress["units"];
    for (size_t i = 0; i < list.size() && i < shown.size(); ++i) {
      std::string key = list[i].value("state", std::string());
      // FLASHING is keyed with its quarter. For example 60% gives 60/25 = 2, "FLASHING2", so lines
      // print at 0, 25, 50, 75 and 100 percent rather than at every percent.
      if (key == "FLASHING") key += std::to_string(list[i].value("percent", 0) / 25);
      if (key == shown[i]) continue;
      shown[i] = key;
      if (!out.json() && !out.quiet()) out.line(fleet_line(list[i]));
    }
    // A missing in_progress reads as still running. The end is checked after printing, so the
    // final states appear.
    if (!progress.value("in_progress", true)) break;
    // A silent minute followed by a poll that still reports progress in progress ends the command.
    if (!event) throw Failure("The multi-unit update stopped reporting progress");
  }
  // Counts come from the last report; missing ones read as 0.
  const size_t done = progress.value("done", size_t{0}), failed = progress.value("failed", size_t{0});
  const size_t skipped = progress.value("skipped", size_t{0});
  if (out.json()) {
    // Success only when no unit failed.
    Json doc{{"success", failed == 0}, {"units", progress["units"]}, {"done", done}, {"failed", failed},
             {"skipped", skipped}};
    out.document(doc);
  } else {
    out.line("");
    // For example "Summary: 3 of 4 units updated, 1 failed.".
    out.line("Summary: " + std::to_string(done) + " of " + std::to_string(units.size()) + " units updated" +
             (skipped ? ", " + std::to_string(skipped) + " left as they were" : std::string()) +
             (failed ? ", " + out.paint(std::to_string(failed) + " failed", Style::Bad) : std::string()) + ".");
    for (const Json& u : progress["units"]) out.line("  " + fleet_line(u));
    if (failed) out.error("The update failed on " + std::to_string(failed) + " of " + std::to_string(units.size()) + " units");
  }
  // EXIT_FAILED when any unit failed.
  return failed == 0 ? EXIT_OK : EXIT_FAILED;
}

/// The units on the network whose firmware is older than the newest the
/// catalogue offers on `channel` for their model. Fails when nothing could be
/// checked: no catalogue, or not one unit's offer could be read.
Json outdated_units(Session& session, const Output& out, const FlashArgs& args) {
  const Json catalogue = session.call("get_firmware_catalogue");
  // Only an explicit usable=false stops here; a missing member counts as usable.
  if (catalogue.value("usable", true) == false)
    throw Failure("No firmware catalogue is set, so no unit can be checked; nothing was updated. "
                  "Set one with: quox-config settings catalogue URL");
  Json found;
  {
    Spinner spinner(out, "Scanning for units...");
    // Listens for discover_seconds; a reply that is not an array is a failure with the host's
    // error.
    found = session.call("discover_devices", Json::array({args.discover_seconds}));
  }
  if (!found.is_array()) throw Failure(error_of(found));
  Json outdated = Json::array();
  size_t checked = 0, unchecked = 0;
  for (const Json& u : found) {
    // Entries without an ip are skipped. A missing config_port reads as 6601, and a port of 0 is
    // replaced by it.
    Target t{u.value("ip", std::string()), static_cast<int>(u.value("config_port", std::uint64_t{6601}))};
    if (t.host.empty()) continue;
    if (t.port == 0) t.port = 6601;
    // A unit that cannot be connected is counted as unchecked and noted, and the scan goes on.
    const auto connected = session.try_connect(t);
    if (!connected) {
      ++unchecked;
      out.note(t.text() + ": not reachable, not checked");
      continue;
    }
    const std::string installed = (*connected)["status"].value("firmware_version", std::string());
    // Asked right after connecting to this unit, for the chosen channel.
    const Json offers = session.call("check_firmware_update", Json::array({args.channel}));
    if (!offers.value("success", false)) {
      ++unchecked;
      out.note(t.text() + ": " + error_of(offers) + ", not checked");
      continue;
    }
    ++checked;
    const std::string latest = offers["latest"].value("version", std::string());
    // Only a parsed, newer latest version marks the unit; equal, older or unparseable versions
    // leave it out.
    if (relation(latest, installed) != "newer") {
      out.note(t.text() + ": firmware " + installed + " is the newest of the " + args.channel + " channel");
      continue;
    }
    out.note(t.text() + ": firmware " + installed + ", " + latest + " offered");
    // Stored as HOST:PORT text, the form run_fleet sends.
    outdated.push_back(t.text());
  }
  // Drops the connection to the last unit checked before any update starts.
  session.call("disconnect_bridge");
  // Fails only when nothing outdated was found and some unit went unchecked. For example 2
  // checked, 1 unchecked and none outdated gives "1 of 3 units"; outdated units found alongside
  // unchecked ones are still updated.
  if (outdated.empty() && unchecked > 0)
    throw Failure("Could not check the firmware of " + std::to_string(unchecked) + " of " +
                  std::to_string(checked + unchecked) + " units; nothing was updated");
  // With nothing discovered no unit is unchecked, so this check catches it, with EXIT_UNREACHABLE.
  if (found.empty()) throw Failure("No unit was found on the network; nothing was updated", EXIT_UNREACHABLE);
  return outdated;
}

/// flash with several units or --all-outdated; nothing when it is a one-unit flash.
std::optional<int> run_flash_many(Session& session, const Output& out, FlashArgs& args) {
  if (args.parallel < 1 || args.parallel > 16) throw UsageError("--parallel: a number from 1 to 16");
  if (args.all_outdated) {
    // Operands are refused here because discovery supplies the units.
    if (!args.operands.empty()) throw UsageError("--all-outdated finds the units itself: give no HOST or FILE");
    const Json units = outdated_units(session, out, args);
    if (units.empty()) {
      // An empty list is success; JSON output reports zero counts.
      if (out.json()) out.document(Json{{"success", true}, {"units", Json::array()}, {"done", 0}, {"failed", 0}});
      else out.line("Every unit found runs the newest firmware of the " + args.channel + " channel; nothing was flashed.");
      return EXIT_OK;
    }
    // The source for a catalogue update is "online", an empty path and the channel.
    return run_fleet(session, out, units, Json::array({"online", "", args.channel}), args);
  }
  std::vector<std::string> hosts = args.operands;
  // Without --latest the last operand is the file. For example "a b fw.gbl" gives file fw.gbl and
  // hosts a and b; a single operand leaves no host and is refused.
  if (!args.latest && !hosts.empty()) {
    args.file = hosts.back();
    hosts.pop_back();
  }
  if (hosts.empty()) throw UsageError(args.latest ? "HOST: give at least one unit" : "give either FILE or --latest");
  if (args.latest) {
    // A file among the units is a mix-up of the two sources.
    std::error_code ec;
    // An operand that is an existing regular file or ends in ".gbl" is taken as a file given with
    // --latest; ec keeps filesystem errors from throwing.
    for (const auto& h : hosts)
      if (fs::is_regular_file(h, ec) || h.ends_with(".gbl")) throw UsageError("give either FILE or --latest");
  }
  Json units = Json::array();
  // Units are sent as HOST:PORT text.
  for (const auto& h : hosts) units.push_back(parse_target(h).text());
  // One host returns nullopt after recording it in args.host, so run_flash performs a one-unit
  // flash with args.file already set.
  if (hosts.size() == 1) {
    args.host = hosts.front();
    return std::nullopt;
  }
  // A --latest update of several units gets no image check here.
  if (args.latest) return run_fleet(session, out, units, Json::array({"online", "", args.channel}), args);
  // The absolute path is what inspect_firmware_file and start_fleet_update receive.
  const fs::path file = fs::absolute(args.file);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw UsageError("FILE: file not found: " + args.file);
  const Json info = session.call_ok("inspect_firmware_file", Json::array({file.string()}));
  if (!info.value("valid", false))
    throw Failure(file.filename().string() + " is not a usable firmware image: " + show(info["problem"]));
  // The minimum-version check runs only when the image names a version, and names every unit as
  // affected.
  if (info["version"].is_string())
    allow_below_minimum(session, out, args, file.filename().string(), info["version"].get<std::string>(),
                        "every unit");
  // The source for a file update is "local", the absolute path and the channel.
  return run_fleet(session, out, units, Json::array({"local", file.string(), args.channel}), args);
}

int run_flash(Session& session, const Output& out, const FlashArgs& args) {
  using namespace std::chrono;
  // The host is parsed first, so a bad HOST fails before the file is checked.
  const Target target = parse_target(args.host);
  // Refuses both a file and --latest, and also neither.
  if (args.latest == !args.file.empty()) throw UsageError("give either FILE or --latest");
  fs::path file;
  if (!args.latest) {
    file = fs::absolute(args.file);
    std::error_code ec;
    // ec keeps the check from throwing; a missing file is a usage error.
    if (!fs::is_regular_file(file, ec)) throw UsageError("FILE: file not found: " + args.file);
  }

  const Json connected = session.connect(target);
  const Json& status = connected["status"];
  const std::string name = unit_name(status, target);
  // The version before the flash, compared with the image's version and the one read back
  // afterwards.
  const std::string before = status.value("firmware_version", std::string());

  Json start_args;
  std::string source;
  std::string version;
  std::uint64_t size = 0;
  // --latest takes the catalogue's newest image on the channel; its size is checked against the
  // unit's flash only when it is a positive number.
  if (args.latest) {
    const Json offers = session.call_ok("check_firmware_update", Json::array({args.channel}));
    const Json& latest = offers["latest"];
    version = latest.value("version", std::string());
    source = "version " + version + " (" + args.channel + ")";
    // Read as signed first, so a negative size is never taken as a huge unsigned value.
    if (latest["size"].is_number() && latest["size"].get<std::int64_t>() > 0) {
      size = latest["size"].get<std::uint64_t>();
      const auto flash = status.value("flash_total", std::uint64_t{0});
      if (flash > 0 && size > flash)
        throw Failure(source + " has " + std::to_string(size) + " bytes, more than the unit's flash of " +
                      std::to_string(flash) + " bytes");
    }
    // The catalogue image's link is sent along with the channel.
    start_args = Json::array({"online", "", args.channel, latest.value("link", std::string())});
  } else {
    source = file.filename().string();
    version = check_image(session, file, status, source);
    if (!version.empty()) source += ", version " + version;
    size = fs::file_size(file);
    // A file flash sends "stable" and no link; its size is read from the file on disk.
    start_args = Json::array({"local", file.string(), "stable", ""});
  }

  // What the unit would get, against what it runs: nothing risky without a yes.
  const std::string step = version.empty() ? std::string("-") : relation(version, before);
  // The same version without --reflash sends nothing and ends with EXIT_OK; JSON reports flashed
  // false.
  if (step == "installed" && !args.reflash) {
    if (out.json()) {
      Json doc = unit_document(target);
      doc["firmware_version"] = before;
      doc["already_installed"] = true;
      doc["flashed"] = false;
      out.document(doc);
    } else if (!out.quiet()) {
      out.line(name + ": already on " + before + "; nothing was flashed (--reflash installs it again).");
    }
    return EXIT_OK;
  }
  // Named by its catalogue source or by file name; below the minimum, this stops without --force.
  allow_below_minimum(session, out, args, args.latest ? source : file.filename().string(), version, name);
  // Only an older image asks; newer or unknown images go on.
  if (step == "older")
    ask_or_stop(session, out, "Downgrade " + name + " from firmware " + before + " to " + version +
                                  "? Older firmware may not read the settings newer firmware stored.");
  // The options object is always the last argument.
  start_args.push_back(Json{{"downgrade", step == "older"}, {"reflash", args.reflash}, {"below_minimum", args.force}});
  // The size is shown only when known.
  out.note("Flashing " + source + (size ? " (" + format_bytes(static_cast<double>(size)) + ")" : "") + " to " +
           name + ", firmware " + before + ". Keep the unit powered.");

  // Taken before the start call, so the transfer time covers sending and verification.
  const auto began = Clock::now();
  session.call_ok("start_firmware_flash", start_args);
  Progress progress(out);
  Json state;
  // Each step waits for the unit at most a few seconds; a run that reports
  // nothing for a minute has stopped without saying so.
  while (true) {
    // Waits up to 60 s for an event, and otherwise polls once.
    auto event = session.events().next("onOtaProgress", Clock::now() + seconds(60));
    state = event ? event->payload : session.call("get_ota_progress");
    progress.update(state.value("state", std::string()), state.value("stage", std::string()),
                    state.value("bytes_written", std::uint64_t{0}), state.value("total_size", std::uint64_t{0}),
                    state.value("percent", 0));
    // Stops when progress ends or the state is ERROR; a poll with no in_progress member keeps the
    // loop going.
    if (!state.value("in_progress", true) || state.value("state", std::string()) == "ERROR") break;
    if (!event) throw Failure("The firmware update stopped reporting progress");
  }
  progress.finish();
  // Only an explicit complete counts; otherwise the reported error is the message.
  if (!state.value("complete", false)) throw Failure(show(state["error"]));
  const double transfer = duration<double>(Clock::now() - began).count();

  out.note("Image verified; waiting for " + target.text() + " to restart...");
  std::optional<Json> back;
  {
    Spinner spinner(out, "Waiting for " + target.text() + "...");
    // The wait starts now, after the transfer, and lasts at most wait_limit seconds (90 by
    // default).
    back = session.wait_for_return(target, Clock::now(), milliseconds(llround(args.wait_limit * 1000)));
  }
  if (!back)
    throw Failure("The image was flashed, but " + target.text() + " did not come back within " +
                      std::to_string(llround(args.wait_limit)) + " s",
                  EXIT_UNREACHABLE);
  // The version the unit reports after its restart.
  const std::string after = (*back)["status"].value("firmware_version", std::string());
  // Back, but not on the image's version: the unit kept or restored its old firmware.
  if (!version.empty() && relation(version, after) != "installed")
    throw Failure(target.text() + " came back with firmware " + after + ", not " + version + "; the update did not take");
  if (out.json()) {
    Json doc = unit_document(target);
    doc["source"] = args.latest ? Json("online") : Json(file.string());
    doc["bytes"] = state.value("total_size", std::uint64_t{0});
    // Rounded to milliseconds: 12.3456 s gives 12.346.
    doc["seconds"] = std::round(transfer * 1000) / 1000;
    doc["previous_version"] = before;
    doc["firmware_version"] = after;
    doc["flashed"] = true;
    out.document(doc);
  } else if (!out.quiet() && after == before) {
    out.line(unit_name((*back)["status"], target) + ": firmware " + out.paint(after, Style::Good) + " installed again.");
  } else if (!out.quiet()) {
    out.line(unit_name((*back)["status"], target) + ": firmware " + before + " -> " +
             out.paint(after, Style::Good) + ".");
  }
  return EXIT_OK;
}

}  // namespace

// Option storage lives in shared_ptrs captured by the registry lambdas, as for the change
// commands.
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
    // One FlashArgs behind every flash option; run_flash_many fills its host and file before
    // run_flash reads them.
    auto args = std::make_shared<FlashArgs>();
    CLI::App* sub = add_command(app, "flash", "Update the firmware of one unit or several, from a file or the catalogue",
                                "  quox-config flash 192.168.1.20 firmware.gbl\n"
                                "  quox-config flash 192.168.1.20 --latest --channel dev\n"
                                "  quox-config flash 192.168.1.20 192.168.1.21 192.168.1.22 firmware.gbl\n"
                                "  quox-config flash --all-outdated --parallel 2\n"
                                "The image is checked against the unit (model, size) before anything is sent;\n"
                                "the unit restarts afterwards and its new firmware version is read back.\n"
                                "Several units are updated at the same time (4 by default), each on its own\n"
                                "connection; one failure stops none of the others, and a summary follows.\n"
                                "--all-outdated finds the units on the network and updates those whose\n"
                                "firmware is older than the newest the catalogue offers on the channel.\n"
                                "A unit already on the image's version is left alone unless --reflash; an\n"
                                "older image asks first (--yes for scripts), and of several units those on\n"
                                "a newer version are left as they are.\n");
    // Not required, because --all-outdated takes no operands.
    sub->add_option("units", args->operands, "HOST[:PORT]... then the GBL image FILE (no FILE with --latest)");
    sub->add_flag("--latest", args->latest, "Flash the newest image of the channel from the catalogue");
    sub->add_flag("--reflash", args->reflash, "Install the image even when the unit already runs its version");
    sub->add_flag("--force", args->force,
                  "Allow an image older than the oldest firmware this tool works with (asked again; --yes answers)");
    sub->add_flag("--all-outdated", args->all_outdated,
                  "Find the units on the network and update every one with older firmware than the catalogue's");
    sub->add_option("--channel", args->channel, "With --latest or --all-outdated: stable (default) or dev")
        ->check(CLI::IsMember({"stable", "dev"}));
    // Checked here and once more in run_flash_many.
    sub->add_option("--parallel", args->parallel, "Units updated at the same time (1 to 16, default 4)")
        ->check(CLI::Range(1, 16));
    sub->add_option("--discover-time", args->discover_seconds,
                    "With --all-outdated: seconds to listen for units (default 4)")
        ->check(CLI::Range(0.5, 60.0));
    sub->add_option("--wait-limit", args->wait_limit, "Seconds to wait for the unit to restart (default 90)")
        ->check(CLI::Range(1.0, 3600.0));
    registry[sub] = [args](Session& s, const Output& o) {
      // run_flash_many handles several units and --all-outdated and returns their exit status;
      // nullopt means a single unit, which run_flash handles.
      if (auto status = run_flash_many(s, o, *args)) return *status;
      return run_flash(s, o, *args);
    };
  }
}

}  // namespace quox_app::cli
