/*
 * Turns one page message into an answer. read_page_call parses the text under call_operation's
 * depth limit, then classifies it as not JSON, not an object or lacking a text op, stopping at the
 * first problem. handle_page_message maps each problem to an error text and passes op and args to
 * call_operation. It catches every exception, OperationRefused included, so the window shell
 * always receives a JSON answer.
 */
#include "app/host/page_message.h"

#include <exception>

#include "app/host/json_text.h"
#include "app/host/operations.h"
#include "app/host/result.h"

namespace quox_app {

const Json& PageCall::args() const {
  // A shared static empty array, so the returned reference stays valid when the message has no
  // args.
  static const Json no_args = Json::array();
  if (!message.is_object()) return no_args;
  const auto found = message.find("args");
  return found == message.end() ? no_args : *found;
}

PageCall read_page_call(const std::string& text) {
  PageCall call;
  try {
    // Depth is bounded here, before anything copies the value; text nested deeper counts as not
    // JSON.
    call.message = parse_json_limited(text, MAX_CALL_DEPTH);
  } catch (const std::exception& e) {
    call.problem = PageCall::Problem::kNotJson;
    call.parse_error = e.what();
    return call;
  }
  if (!call.message.is_object()) {
    call.problem = PageCall::Problem::kNotObject;
    return call;
  }
  // A missing op and a non-string op are both reported as kNoOp.
  const auto op = call.message.find("op");
  if (op == call.message.end() || !op->is_string()) {
    call.problem = PageCall::Problem::kNoOp;
    return call;
  }
  call.op = op->get<std::string>();
  return call;
}

Json handle_page_message(Host& bridge, const std::string& message) {
  const PageCall call = read_page_call(message);
  switch (call.problem) {
    case PageCall::Problem::kNone:
      break;
    case PageCall::Problem::kNotJson:
      return error_result("Invalid page call: " + call.parse_error);
    case PageCall::Problem::kNotObject:
      return error_result(std::string("Invalid page call: expected an object {op, args}"));
    case PageCall::Problem::kNoOp:
      return error_result(std::string("Invalid page call: 'op' must be an operation name"));
  }
  try {
    return call_operation(bridge, call.op, call.args());
  } catch (const OperationRefused& e) {
    return error_result(std::string(e.what()));
  } catch (const std::exception& e) {
    return error_result(std::string("Unexpected failure: ") + e.what());
  } catch (...) {
    return error_result(std::string("Unexpected failure"));
  }
}

}  // namespace quox_app
