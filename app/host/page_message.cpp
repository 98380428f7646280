#include "app/host/page_message.h"

#include <exception>

#include "app/host/json_text.h"
#include "app/host/operations.h"
#include "app/host/result.h"

namespace quox_app {

Json handle_page_message(ProtocolBridge& bridge, const std::string& message) {
  Json msg;
  try {
    msg = parse_json_limited(message, MAX_CALL_DEPTH);
  } catch (const std::exception& e) {
    return error_result(std::string("Invalid page call: ") + e.what());
  }
  if (!msg.is_object()) return error_result(std::string("Invalid page call: expected an object {op, args}"));
  auto op = msg.find("op");
  if (op == msg.end() || !op->is_string()) {
    return error_result(std::string("Invalid page call: 'op' must be an operation name"));
  }
  // Handed on by reference: a copy of the arguments is never needed.
  static const Json no_args = nullptr;
  const auto args = msg.find("args");
  try {
    return call_operation(bridge, op->get<std::string>(), args == msg.end() ? no_args : *args);
  } catch (const OperationRefused& e) {
    return error_result(std::string(e.what()));
  } catch (const std::exception& e) {
    return error_result(std::string("Unexpected failure: ") + e.what());
  } catch (...) {
    return error_result(std::string("Unexpected failure"));
  }
}

}  // namespace quox_app
