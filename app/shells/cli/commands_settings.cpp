// This program's own settings: settings catalogue.
#include <CLI/CLI.hpp>
#include <memory>

#include "app/host/error_codes.h"
#include "app/shells/cli/commands.h"

namespace quox_app::cli {
namespace {

struct CatalogueArgs {
  std::string url;
  bool to_default = false;
};

// Reads the setting when neither a URL nor --default is given, and otherwise sets it; asking for
// both is a usage error. Any other refusal from the host ends the command as a failure with the
// host's own message.
int run_catalogue(Session& session, const Output& out, const CatalogueArgs& args) {
  if (!args.url.empty() && args.to_default) throw UsageError("give either URL or --default");
  Json r;
  if (args.url.empty() && !args.to_default) {
    r = session.call_ok("get_firmware_catalogue");
  } else {
    // The host receives a single argument: null asks for the built-in address, a string asks for
    // that address.
    r = session.call("set_firmware_catalogue", Json::array({args.to_default ? Json(nullptr) : Json(args.url)}));
    // An address the host refuses is bad input, named as such.
    if (has_error_code(error_of(r), errors::INVALID_CATALOGUE_ADDRESS)) throw UsageError("URL: " + error_of(r));
    if (!r.value("success", false)) throw Failure(error_of(r));
  }
  // With --json the host's result is printed as it came, in both the reading and the setting case.
  if (out.json()) {
    out.document(r);
    return EXIT_OK;
  }
  const std::string effective = r.value("effective_url", std::string());
  // An address from the environment is reported first, before the stored setting or the built-in
  // one is looked at.
  if (r.value("from_environment", false)) {
    out.line("Firmware catalogue: " + effective + " (from QUOX_OTA_API_URL, for this run)");
  } else if (!r.value("usable", false)) {
    out.line("No firmware catalogue is set. Set one with 'quox-config settings catalogue URL'; "
             "'quox-config flash HOST FILE' works without one.");
  } else {
    // A non-string "url" in the result means no address is stored, so the effective one is the
    // default.
    out.line("Firmware catalogue: " + effective + (r["url"].is_string() ? "" : " (the default)"));
  }
  return EXIT_OK;
}

constexpr const char* CATALOGUE_EXAMPLES =
    "  quox-config settings catalogue\n"
    "  quox-config settings catalogue https://firmware.example.org/index.php?type=ZB\n"
    "  quox-config settings catalogue --default\n";

}  // namespace

void add_settings_commands(CLI::App& app, Registry& registry) {
  CLI::App* settings =
      add_command(app, "settings", "Show or change this program's own settings", CATALOGUE_EXAMPLES);
  settings->require_subcommand(1);
  // The parsed values live in a shared object that the registered handler captures, so they
  // outlive this function. CLI11 fills them before the handler runs.
  auto args = std::make_shared<CatalogueArgs>();
  CLI::App* catalogue = settings->add_subcommand("catalogue", "Show or set the firmware catalogue's address");
  catalogue->fallthrough();
  catalogue->footer(
      std::string("Examples:\n") + CATALOGUE_EXAMPLES +
      "The address is kept in the settings file. It must be https:// (also for a mirror on this\n"
      "computer) without a user name or password. QUOX_OTA_API_URL, when set, replaces it for one run.");
  catalogue->add_option("url", args->url, "The catalogue's index address");
  catalogue->add_flag("--default", args->to_default, "Go back to the address this build came with");
  // The handler is registered for the "settings" command itself, which requires exactly one
  // subcommand, so it only runs with "catalogue" present.
  registry[settings] = [args](Session& s, const Output& o) { return run_catalogue(s, o, *args); };
}

}  // namespace quox_app::cli
