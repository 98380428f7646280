#pragma once
// The error codes of the host's failure results, with their texts: the one place
// a code is given its meaning. A failure reads "[Error NNN] <text>", where each
// "{}" of the text is filled, in order, with what the failure knows (a unit's
// address, a version, the underlying reason). The page and the command line tell
// failures apart by these codes, so a code keeps its meaning once given, and a
// text keeps its wording (the page shows it, scripts may match it).
//
// Codes by hundreds: 1xx connection, 2xx queries and unit settings, 3xx unit
// actions, 4xx firmware, 5xx this program's own settings and the local network,
// 6xx backup and restore.
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/host/json.h"

namespace quox_app {

struct ErrorCode {
  int code;
  /// The text after "[Error NNN] "; each "{}" is filled with a detail.
  std::string_view text;
};

namespace errors {

// ---- Connection --------------------------------------------------------------------
inline constexpr ErrorCode NOT_CONNECTED{101, "Not connected to a device"};
inline constexpr ErrorCode CONNECTION_ERROR{102, "Connection error: {}"};
inline constexpr ErrorCode NO_STATUS{
    103, "Failed to receive valid status response from the QUOX unit (timed out or invalid frame)"};

// ---- Queries and unit settings -------------------------------------------------------
inline constexpr ErrorCode STATUS_TIMEOUT{201, "Timeout querying status"};
inline constexpr ErrorCode STATUS_TIMEOUT_BECAUSE{201, "Timeout querying status: {}"};
inline constexpr ErrorCode STATUS_QUERY_FAILED{202, "Status query failed: {}"};
inline constexpr ErrorCode CONFIG_TIMEOUT{203, "Timeout querying config"};
inline constexpr ErrorCode CONFIG_QUERY_FAILED{204, "Config query failed: {}"};
inline constexpr ErrorCode TELEMETRY_TIMEOUT{205, "Timeout querying telemetry"};
inline constexpr ErrorCode TELEMETRY_QUERY_FAILED{206, "Telemetry query failed: {}"};
inline constexpr ErrorCode NVM3_IN_RECOVERY{207, "NVM3 configuration is not supported in Recovery Mode"};
inline constexpr ErrorCode CONFIG_APPLY_FAILED{209, "Config apply failed: {}"};
inline constexpr ErrorCode STATIC_IP_MISSING{210, "Static IP address must be provided"};
inline constexpr ErrorCode INVALID_IP_MODE{211, "Invalid IP mode '{}'. Must be 'DHCP' or 'STATIC'"};
inline constexpr ErrorCode INVALID_IP_ADDRESS{212, "Invalid IP address: {}"};
inline constexpr ErrorCode NETWORK_CONFIG_FAILED{213, "Failed to set network config: {}"};
inline constexpr ErrorCode HOSTNAME_TOO_LONG{214, "Hostname exceeds maximum length of 31 characters"};
inline constexpr ErrorCode HOSTNAME_FAILED{215, "Failed to set hostname: {}"};
inline constexpr ErrorCode AUTO_DISCOVER_NOT_REMOTE{216, "Auto-Discover is only available in REMOTE mode"};
inline constexpr ErrorCode SETTINGS_NOT_OBJECT{219, "Invalid argument 'settings': expected an object"};

// ---- Unit actions --------------------------------------------------------------------
inline constexpr ErrorCode ROLE_FAILED{301, "Setting role failed: {}"};
inline constexpr ErrorCode TX_POWER_FAILED{302, "Set TX power failed: {}"};
inline constexpr ErrorCode STEER_FAILED{303, "Trigger steer failed"};
inline constexpr ErrorCode LEAVE_FAILED{304, "Trigger leave failed"};
inline constexpr ErrorCode ROLE_IN_RECOVERY{305, "Role switching is not supported in Recovery Mode"};
inline constexpr ErrorCode TX_POWER_IN_RECOVERY{306, "TX Power setting is not supported in Recovery Mode"};
inline constexpr ErrorCode STEER_IN_RECOVERY{307, "Network steering is not supported in Recovery Mode"};
inline constexpr ErrorCode LEAVE_IN_RECOVERY{308, "Network leave is not supported in Recovery Mode"};
inline constexpr ErrorCode CLEAR_MASTER_IN_RECOVERY{309, "Clearing the Master IP is not supported in Recovery Mode"};
inline constexpr ErrorCode CLEAR_MASTER_FAILED{310, "Clearing the Master IP failed: {}"};
inline constexpr ErrorCode RESET_NVRAM_FAILED{311, "Reset NVRAM failed: {}"};
inline constexpr ErrorCode PING_FAILED{312, "Ping failed: {}"};
inline constexpr ErrorCode RESTART_HOLDS_CONNECTION{313, "Cannot change connection while the unit is restarting"};
inline constexpr ErrorCode RESTART_IN_PROGRESS{313, "Restart already in progress"};
inline constexpr ErrorCode RESTART_FAILED{313, "Restart failed: {}"};
inline constexpr ErrorCode UNKNOWN_NETWORK_ACTION{314, "Unknown Zigbee network action '{}'"};
inline constexpr ErrorCode NO_UNIT_SELECTED{315, "No unit selected"};
inline constexpr ErrorCode NETWORK_ACTION_FAILED_ON{316, "Failed on {} of {} units"};
inline constexpr ErrorCode UNIT_REPORTED_NO_STATUS{317, "{} did not report its status"};
inline constexpr ErrorCode INVALID_UNIT_LIST{318, "Invalid unit list"};
inline constexpr ErrorCode PEER_FACTORY_RESET_FAILED{319, "Factory Reset of the peer unit failed"};
inline constexpr ErrorCode PEER_PERMIT_JOIN_FAILED{320, "Permit Join on the peer unit failed"};
inline constexpr ErrorCode SURVEY_FAILED{321, "Radio survey failed: {}"};

// ---- Firmware ------------------------------------------------------------------------
inline constexpr ErrorCode NO_OTA_DEVICE_ID{
    401,
    "Connected device does not report an OTA Device ID. Online update aborted to prevent flashing wrong firmware."};
inline constexpr ErrorCode NO_OTA_DEVICE_ID_TO_CHECK{
    401,
    "Connected device does not report an OTA Device ID. Online update is disabled to prevent flashing wrong firmware."};
inline constexpr ErrorCode DOWNLOAD_FAILED{402, "Failed to download firmware for device ID {}"};
inline constexpr ErrorCode NO_FIRMWARE{402, "No firmware found for device ID {}"};
inline constexpr ErrorCode NO_FIRMWARE_ON_CHANNEL{402, "No firmware found on channel '{}' for device ID {}"};
inline constexpr ErrorCode CHECK_FIRMWARE_FAILED{403, "Failed to check firmware: {}"};
inline constexpr ErrorCode CHECK_FLEET_NO_ID_LIST{403, "device_ids: expected a list of OTA device ids"};
inline constexpr ErrorCode CHECK_FLEET_NOT_AN_ID{403, "device_ids: not an OTA device id: {}"};
inline constexpr ErrorCode CHECK_FLEET_BAD_CHANNEL{403, "channel: expected a text"};
inline constexpr ErrorCode FILE_NOT_FOUND{404, "File not found: {}"};
inline constexpr ErrorCode FIRMWARE_FILE_NOT_FOUND{404, "Firmware file not found: {}"};
inline constexpr ErrorCode FILE_SELECTION_FAILED{405, "Error selecting file: {}"};
inline constexpr ErrorCode FLASH_IN_PROGRESS{406, "Firmware upgrade already in progress"};
/// Any other failure of a firmware update, worded by what failed.
inline constexpr ErrorCode FLASH_FAILED{407, "{}"};
inline constexpr ErrorCode FLASH_NOT_STARTED{407, "Cannot start the firmware update: {}"};
inline constexpr ErrorCode FLASH_UNIT_CHANGED{
    407, "Device was disconnected or changed before flashing; nothing was flashed"};
inline constexpr ErrorCode FLASH_REFUSED{407, "Upgrade failed during {}: {} ({})"};
inline constexpr ErrorCode FLASH_UNEXPECTED{407, "Unexpected failure"};
inline constexpr ErrorCode FLASH_TIMEOUT{408, "Communication timeout during {}: {}"};
inline constexpr ErrorCode IMAGE_REJECTED{
    409,
    "Firmware verification failed: GBL image was rejected by bootloader (invalid signature or incompatible target)"};
inline constexpr ErrorCode FLASH_STORAGE_ERROR{
    410, "Flash storage error: Target device failed to erase or write to storage slot"};
inline constexpr ErrorCode UNIT_BUSY{411, "Device is busy: Another operation or flash erase is in progress"};
inline constexpr ErrorCode MODEL_MISMATCH{412, "Firmware model mismatch: {}"};
inline constexpr ErrorCode NOT_GBL_IMAGE{413, "Not a GBL firmware image: {}"};
inline constexpr ErrorCode DAMAGED_IMAGE{413, "Firmware image is damaged: {}"};
inline constexpr ErrorCode FLEET_IN_PROGRESS{414, "A multi-unit update is already in progress"};
inline constexpr ErrorCode FLEET_NO_UNITS{415, "Choose at least one unit to update"};
inline constexpr ErrorCode FLEET_NOT_A_UNIT{415, "Not a unit address: {}"};
inline constexpr ErrorCode FLEET_BAD_PARALLEL{415, "Units at once must be a whole number from 1 to 16"};
inline constexpr ErrorCode FLEET_BAD_SOURCE{415, "Unknown source type: {}"};
inline constexpr ErrorCode FLEET_BAD_ALLOW{
    415, "allow: expected an object of true/false members downgrade, reflash and below_minimum"};
/// The online firmware operations while no usable catalogue address is set
/// (none, or the build's placeholder).
inline constexpr ErrorCode NO_CATALOGUE{
    416, "No firmware catalogue is set. Enter its address in the settings, or flash a local firmware file"};
inline constexpr ErrorCode BELOW_MINIMUM{
    417,
    "Firmware {} is older than {}, the oldest this tool works with; {} would only show \"Update required\". "
    "Nothing was flashed"};
inline constexpr ErrorCode SAME_VERSION{418, "{} already runs firmware {}; nothing was flashed"};
inline constexpr ErrorCode OLDER_VERSION{
    419, "Firmware {} is older than the {} on {}; a downgrade must be asked for. Nothing was flashed"};

// ---- This program's settings and the local network ------------------------------------
inline constexpr ErrorCode WINDOW_NOT_INITIALIZED{501, "Window not initialized"};
inline constexpr ErrorCode UNSUPPORTED_LANGUAGE{502, "Unsupported UI language '{}'"};
inline constexpr ErrorCode LANGUAGE_NOT_SAVED{503, "Failed to save UI settings: {}"};
inline constexpr ErrorCode NOT_A_SAVED_UNIT{504, "{} is not in the saved units list"};
inline constexpr ErrorCode SAVED_UNITS_NOT_SAVED{505, "Failed to save UI settings: {}"};
inline constexpr ErrorCode LOCAL_NETWORK_UNREADABLE{506, "Failed to read local network interfaces: {}"};
inline constexpr ErrorCode NO_LOCAL_NETWORK{507, "No local IPv4 network found"};
inline constexpr ErrorCode INVALID_CATALOGUE_ADDRESS{508, "Invalid firmware catalogue address: {}"};
inline constexpr ErrorCode CATALOGUE_ADDRESS_NOT_TEXT{508, "Invalid firmware catalogue address {}: expected a text"};
inline constexpr ErrorCode CATALOGUE_NOT_SAVED{509, "Failed to save UI settings: {}"};

// ---- Backup and restore ----------------------------------------------------------------
inline constexpr ErrorCode BACKUP_NOT_JSON{601, "Backup file is not JSON: {}"};
inline constexpr ErrorCode NOT_A_BACKUP{601, "Not a QUOX Config backup file"};
inline constexpr ErrorCode BACKUP_TOO_NEW{602, "Backup file version {} is newer than this program reads ({})"};
inline constexpr ErrorCode BACKUP_BAD_VALUE{603, "Backup file has an invalid value for '{}': {}"};
inline constexpr ErrorCode BACKUP_OF_OTHER_MODEL{
    604, "Backup is from a {} unit, this unit is a {}; restore it only if you are sure"};
inline constexpr ErrorCode RESTORE_STOPPED{605, "Restore stopped at {}: {}"};

}  // namespace errors

/// "[Error NNN] " and the text, its "{}" filled in order with `details` (a "{}"
/// without a detail stays; a detail's own braces are never read as one).
std::string error_text(const ErrorCode& error, std::initializer_list<std::string_view> details = {});

/// {"success": false, "error": error_text(error, details)}.
Json error_result(const ErrorCode& error, std::initializer_list<std::string_view> details = {});

/// "[Error NNN]", the mark that starts every failure with `code`.
std::string error_mark(int code);

/// Whether the failure text `error` carries the code of `error_code`.
bool has_error_code(std::string_view error, const ErrorCode& error_code);

}  // namespace quox_app
