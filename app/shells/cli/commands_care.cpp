// Taking care of units: backup, restore and the radio survey.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/host/error_codes.h"
#include "app/shells/cli/commands.h"

namespace quox_app::cli {
namespace {

namespace fs = std::filesystem;

// ---- backup ----------------------------------------------------------------------

int run_backup(Session& session, const Output& out, const std::string& host, const std::string& file) {
  const Target target = parse_target(host);
  // The connect answer is kept for its status member, which names the unit in the final message.
  const Json connected = session.connect(target);
  const Json result = session.call_ok("backup_unit");
  // Indented by two spaces and ended with a newline; this same text goes to the file or to
  // standard output.
  const std::string text = result["backup"].dump(2) + "\n";
  // "-" is standard output, for a script that keeps the backup itself.
  if (file == "-") {
    std::cout << text << std::flush;
    return EXIT_OK;
  }
  // Without -o, the host's file_name member names the file, or 'quox-backup.json' when that member
  // is absent; a relative name lands in the current directory.
  const fs::path path = file.empty() ? fs::path(result.value("file_name", std::string("quox-backup.json"))) : fs::path(file);
  {
    // trunc overwrites any existing file of that name without asking.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    // Closing first lets a failed last write show in the stream state; a file that could not be
    // opened fails here too.
    if (!f) throw Failure("Could not write the backup to " + path.string());
  }
  // The document repeats the backup, so a script gets both the file's path and its contents.
  if (out.json()) {
    Json doc = unit_document(target);
    doc["file"] = path.string();
    doc["backup"] = result["backup"];
    out.document(doc);
  } else if (!out.quiet()) {
    out.line("Saved the settings of " + unit_name(connected["status"], target) + " to " + path.string() + ".");
  }
  return EXIT_OK;
}

// ---- restore ---------------------------------------------------------------------

struct RestoreArgs {
  std::string host;
  std::string file;
  // dry_run shows the plan and stops before any question or write; force is passed on to both
  // plan_restore and apply_restore.
  bool dry_run = false;
  bool force = false;
};

/// Asks `question` before a restore changes anything; without --yes, an answer
/// other than yes (and no terminal to ask on) changes nothing.
void confirm_restore(const Session& session, const Output& out, const std::string& question) {
  // --yes skips every question, the other-model question as well as the final one.
  if (session.options().yes) return;
  if (!out.confirm(question)) throw Failure("Not confirmed; nothing was changed");
}

/// The warnings of a plan as lines for a person, each one naming the unit concerned.
std::vector<std::string> restore_warnings(const Json& plan, const std::string& name) {
  std::vector<std::string> lines;
  // A plan without a warnings object gives no lines.
  const Json w = plan.value("warnings", Json());
  if (!w.is_object()) return lines;
  if (w.value("other_unit", false)) {
    const Json b = w.value("backup_unit", Json::object());
    const std::string other = b.value("hostname", std::string());
    // A backup without a hostname is called 'a unit'.
    lines.push_back("This backup is of another unit: " + (other.empty() ? std::string("a unit") : other) + " (MAC " +
                    b.value("mac", std::string()) + "). Its settings, its name included, replace those of " + name +
                    ".");
  }
  const Json address = plan.value("settings", Json::object()).value("static_ip", Json());
  // ip stays empty when static_ip is missing or is not a string.
  const std::string ip = address.is_string() ? address.get<std::string>() : std::string();
  // Gives one line per listed unit on that address; a unit without a MAC gets no MAC part.
  for (const Json& u : w.value("address_users", Json::array())) {
    const std::string other = u.value("hostname", std::string());
    const std::string mac = u.value("mac", std::string());
    lines.push_back("The address " + ip + " is already used by " + (other.empty() ? std::string("a listed unit") : other) +
                    (mac.empty() ? "" : " (MAC " + mac + ")") + ": two units on one address reach neither reliably.");
  }
  if (w.value("outside_network", false)) {
    std::string nets;
    // Entries that are not strings are skipped and the rest are joined with ', ', so two networks
    // a and b read 'a, b'.
    for (const Json& n : w.value("local_networks", Json::array()))
      if (n.is_string()) nets += (nets.empty() ? "" : ", ") + n.get<std::string>();
    lines.push_back("The address " + ip + " is outside this computer's network (" + nets +
                    "): this computer cannot reach " + name + " there.");
  }
  return lines;
}

int run_restore(Session& session, const Output& out, const RestoreArgs& args) {
  const Target target = parse_target(args.host);
  std::string text;
  {
    std::error_code ec;
    // Checked before connecting, so a missing file is a usage error and no unit is contacted; the
    // file is read whole, as bytes, and sent as text.
    if (!fs::is_regular_file(args.file, ec)) throw UsageError("FILE: file not found: " + args.file);
    std::ifstream f(args.file, std::ios::binary);
    std::ostringstream buf;
    buf << f.rdbuf();
    text = std::move(buf).str();
  }
  const Json connected = session.connect(target);
  const std::string name = unit_name(connected["status"], target);

  bool force = args.force;
  // force starts out as --force; the plan's answer supplies the changes and warnings shown below.
  Json plan = session.call("plan_restore", Json::array({text, force}));
  // A backup of another model is refused by the host until the user insists.
  if (plan.value("success", false) == false && has_error_code(error_of(plan), errors::BACKUP_OF_OTHER_MODEL)) {
    // A dry run asks nothing here and goes straight on to the forced plan.
    if (!args.dry_run) confirm_restore(session, out, error_of(plan) + ". Restore it anyway?");
    force = true;
    plan = session.call("plan_restore", Json::array({text, force}));
  }
  // Any other failure, including a failed second plan, ends the command with the host's error
  // text.
  if (!plan.value("success", false)) throw Failure(error_of(plan));

  const Json& changes = plan["changes"];
  const std::vector<std::string> warnings = restore_warnings(plan, name);
  // What would change comes before any question, so the answer is an informed one.
  if (!out.json()) {
    if (changes.empty()) {
      out.line(name + " already has every setting of the backup; nothing to restore.");
    } else {
      out.line("Would change on " + name + ":");
      for (const Json& c : changes)
        out.line("  " + c.value("setting", std::string()) + ": " + show(c["from"]) + " -> " + show(c["to"]));
      for (const std::string& w : warnings) out.line("Warning: " + w);
    }
  }
  // Both a dry run and a plan without changes stop here with status 0, before the final question.
  // A backup equal to the unit, for example, prints 'nothing to restore', or with --json a
  // document with dry_run false and an empty changes list.
  if (args.dry_run || changes.empty()) {
    if (out.json()) {
      Json doc = unit_document(target);
      doc["dry_run"] = args.dry_run;
      doc["changes"] = changes;
      doc["warnings"] = plan["warnings"];
      out.document(doc);
    }
    return EXIT_OK;
  }
  // This is asked even after the model question above, so without --yes a restore across models
  // needs two yes answers.
  confirm_restore(session, out,
                  "Restore these " + std::to_string(changes.size()) + " settings to " + name +
                      "? A changed role, mode or address may take the unit off its Zigbee network or this address.");

  // Sends the same text and the same force value as the plan that was shown.
  const Json applied = session.call("apply_restore", Json::array({text, force}));
  if (!applied.value("success", false)) {
    // With --json, the host's answer is written as it stands, and run_cli then handles the
    // Failure.
    if (out.json()) out.document(applied);
    throw Failure(error_of(applied));
  }
  if (out.json()) {
    Json doc = unit_document(target);
    doc["dry_run"] = false;
    doc["changes"] = changes;
    doc["applied"] = applied["applied"];
    doc["warnings"] = plan["warnings"];
    doc["new_address"] = applied["new_address"];
    out.document(doc);
  } else if (!out.quiet()) {
    out.line("Restored " + std::to_string(changes.size()) + (changes.size() == 1 ? " setting" : " settings") +
             " to " + name + ".");
    // Only a changed address is reported: a string new_address is where the unit now answers, and
    // anything else is reported as DHCP.
    if (applied.value("address_changed", false))
      out.line(applied["new_address"].is_string()
                   ? "The unit now answers at " + applied["new_address"].get<std::string>() + "."
                   : "The unit takes its address by DHCP now; find it again with 'quox-config discover'.");
  }
  return EXIT_OK;
}

// ---- survey ----------------------------------------------------------------------

int run_survey(Session& session, const Output& out, const std::string& host) {
  const Target target = parse_target(host);
  const Json connected = session.connect(target);
  const std::string name = unit_name(connected["status"], target);
  out.note("Scanning channels 11-26 from " + name +
           ". The unit's radio is busy during the scan (a few seconds); its Zigbee network pauses meanwhile.");
  Json result;
  {
    // Scoped to the call alone, so the spinner exists only while the scan runs.
    Spinner spinner(out, "Listening for networks...");
    result = session.call_ok("survey_channels");
  }
  if (out.json()) {
    Json doc = unit_document(target);
    // Only these four members of the host's answer go into the document.
    for (const char* m : {"own_channel", "channels", "quiet_channels", "beacon_count"}) doc[m] = result[m];
    out.document(doc);
    return EXIT_OK;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& ch : result["channels"]) {
    const int channel = ch.value("channel", 0);
    const size_t heard = ch["networks"].size();
    std::string note;
    // Compares a JSON value with an int, which is true only when own_channel holds that number.
    if (result["own_channel"] == channel) note = out.paint("own channel", Style::Bold);
    // A channel where nothing was heard is marked quiet; own channel 15 with nothing heard reads
    // 'own channel, quiet'.
    if (heard == 0) note += (note.empty() ? "" : ", ") + out.paint("quiet", Style::Good);
    // Each network by its PAN ID, strongest first, so a person can tell a
    // neighbour's network from the unit's own.
    std::string pans;
    for (const Json& n : ch["networks"]) {
      std::string one = n.value("pan_id", std::string("?"));
      // The signal appears only when rssi_dbm is a number; a network without a pan_id appears as
      // '?'.
      if (n["rssi_dbm"].is_number()) one += " " + std::to_string(n["rssi_dbm"].get<int>()) + " dBm";
      if (n.value("own", false)) one += " (own)";
      if (n.value("allowing_join", false)) one += " (open to join)";
      pans += (pans.empty() ? "" : ", ") + one;
    }
    rows.push_back({std::to_string(channel), std::to_string(heard),
                    ch["strongest_rssi_dbm"].is_number() ? std::to_string(ch["strongest_rssi_dbm"].get<int>()) + " dBm"
                                                         : "-",
                    note.empty() ? "-" : note, pans.empty() ? "-" : pans});
  }
  out.table({"CHANNEL", "HEARD", "STRONGEST", "NOTE", "NETWORKS (PAN ID, SIGNAL)"}, rows);
  std::string quiet;
  // The quiet list comes from the host's quiet_channels, not from the HEARD counts in the table,
  // and each entry must be an integer for get<int>.
  for (const Json& ch : result["quiet_channels"]) quiet += (quiet.empty() ? "" : ", ") + std::to_string(ch.get<int>());
  out.line(quiet.empty() ? "No quiet channel: every channel carries a network." : "Quiet channels: " + quiet + ".");
  return EXIT_OK;
}

}  // namespace

// Each command's option values live in shared_ptr storage captured by its runner, so they outlive
// this function, and CLI11 fills the same storage that the runner reads after parsing.
void add_care_commands(CLI::App& app, Registry& registry) {
  {
    auto host = std::make_shared<std::string>();
    auto file = std::make_shared<std::string>();
    CLI::App* sub = add_command(app, "backup", "Save a unit's settings to a backup file",
                                "  quox-config backup 192.168.1.20\n"
                                "  quox-config backup 192.168.1.20 -o lab-bridge.json\n"
                                "  quox-config backup 192.168.1.20 -o - > lab-bridge.json\n"
                                "The file holds the unit's identity (MAC, model, firmware, hostname) and every\n"
                                "setting this tool writes; without -o it is named after the unit and the time.\n");
    sub->add_option("host", *host, "The unit: HOST[:PORT]")->required();
    sub->add_option("-o,--output", *file, "File to write ('-': standard output)");
    registry[sub] = [host, file](Session& s, const Output& o) { return run_backup(s, o, *host, *file); };
  }
  {
    auto args = std::make_shared<RestoreArgs>();
    CLI::App* sub = add_command(app, "restore", "Bring a unit's settings back from a backup file",
                                "  quox-config restore 192.168.1.20 lab-bridge.json --dry-run\n"
                                "  quox-config restore 192.168.1.20 lab-bridge.json --yes\n"
                                "Only the settings that differ are written, the address last. What would change\n"
                                "is shown first, with a warning when the backup is another unit's or its address\n"
                                "is taken or out of reach, and the restore asks before it writes anything;\n"
                                "without a terminal it writes only with --yes. A backup of another model is\n"
                                "refused unless confirmed (--yes or --force).\n");
    sub->add_option("host", args->host, "The unit: HOST[:PORT]")->required();
    sub->add_option("file", args->file, "Backup file written by 'quox-config backup' or the window")->required();
    sub->add_flag("--dry-run", args->dry_run, "Only show what would change");
    // --force skips only the other-model question; the final confirmation is still asked unless
    // --yes is given.
    sub->add_flag("--force", args->force, "Restore a backup of another model without asking");
    // The lambda holds the RestoreArgs that CLI11 fills in, so run_restore sees the parsed values.
    registry[sub] = [args](Session& s, const Output& o) { return run_restore(s, o, *args); };
  }
  {
    auto host = std::make_shared<std::string>();
    CLI::App* sub = add_command(app, "survey", "Show which Zigbee channels are crowded around a unit",
                                "  quox-config survey 192.168.1.20\n"
                                "  quox-config survey 192.168.1.20 --json\n"
                                "The unit scans channels 11-26 for network beacons; its radio is busy for a few\n"
                                "seconds meanwhile. The table shows per channel how many networks were heard, the\n"
                                "strongest signal, the unit's own channel, whether it is quiet, and each network\n"
                                "heard by its PAN ID and signal.\n");
    sub->add_option("host", *host, "The unit: HOST[:PORT]")->required();
    registry[sub] = [host](Session& s, const Output& o) { return run_survey(s, o, *host); };
  }
}

}  // namespace quox_app::cli
