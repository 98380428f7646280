#include "app/host/page_message.h"

#include <exception>

#include "app/host/operations.h"
#include "app/host/result.h"

namespace quox_app {

Json handle_page_message(ProtocolBridge& bridge, const std::string& message) {
  Json msg = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return error_result(std::string("Invalid page call: expected an object {op, args}"));
  auto op = msg.find("op");
  if (op == msg.end() || !op->is_string()) {
    return error_result(std::string("Invalid page call: 'op' must be an operation name"));
  }
  Json args = Json::array();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) args = *a;
  try {
    return call_operation(bridge, op->get<std::string>(), args);
  } catch (const OperationRefused& e) {
    return error_result(std::string(e.what()));
  } catch (const std::exception& e) {
    return error_result(std::string("Unexpected failure: ") + e.what());
  } catch (...) {
    return error_result(std::string("Unexpected failure"));
  }
}

}  // namespace quox_app
