/*
 * Judges a client's handshake and builds the payloads for the answers as JSON text. No state is
 * kept between calls: each builder fills its own JsonWriter and returns what Take gives. Success
 * and error answers share WriteResponse, which echoes the request's "cmd" and "nonce" so that the
 * client can match an answer to its command. Close frames and error answers share CodeAndMessage.
 */
#include "monitor/protocol.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace monitor {
namespace {

// The JSON text of `request[name]`, or null when it is missing or the
// request is not an object.
std::string MemberJson(const nlohmann::ordered_json& request, const char* name) {
  if (!request.is_object()) return "null";
  const auto it = request.find(name);
  if (it == request.end()) return "null";
  // With error_handler_t::replace, a string holding invalid UTF-8 is written with replacement
  // characters, where the default handler would throw.
  return it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Compares by JSON type without converting text: "1", 1 and 1.0 pass, while "1.0", "01" and true
// do not.
bool IsVersionOne(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>() == "1";
  if (v.is_number_integer()) return v.get<int64_t>() == 1;
  if (v.is_number_float()) return v.get<double>() == 1.0;
  return false;
}

// {"code":<code>,"message":<message>}: a close frame's payload and an error
// response's "data".
std::string CodeAndMessage(int code, std::string_view message) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  return w.Take();
}

void WriteResponse(common::JsonWriter& w, const nlohmann::ordered_json& request, std::string_view data_json,
                   std::string_view evt) {
  w.BeginObject();
  w.Key("cmd");
  // MemberJson returns finished JSON, so it goes in raw: a nonce "a" keeps its one pair of quotes
  // and a nonce 7 stays a number.
  w.Raw(MemberJson(request, "cmd"));
  w.Key("data");
  w.Raw(data_json);
  w.Key("evt");
  if (evt.empty()) {
    w.Null();
  } else {
    w.String(evt);
  }
  w.Key("nonce");
  w.Raw(MemberJson(request, "nonce"));
  w.EndObject();
}

}  // namespace

HandshakeCheck CheckHandshake(std::string_view payload) {
  HandshakeCheck check;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // takes the same refusal as valid JSON of another type.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    check.refusal = CloseReason{kCloseUnsupported, "handshake payload is not a JSON object"};
    return check;
  }
  const auto v = j.find("v");
  if (v == j.end() || !IsVersionOne(*v)) {
    check.refusal = CloseReason{kInvalidVersion, "Invalid version"};
    return check;
  }
  const auto id = j.find("client_id");
  // is_string must come before get_ref, which throws on a value of another type.
  if (id == j.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    check.refusal = CloseReason{kInvalidClientId, "Invalid Client ID"};
    return check;
  }
  check.client_id = id->get<std::string>();
  return check;
}

std::string ClosePayload(const CloseReason& reason) {
  return CodeAndMessage(reason.code, reason.message);
}

std::string ReadyPayload() {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("cmd");
  w.String("DISPATCH");
  w.Key("data");
  w.BeginObject();
  w.Key("v");
  w.Int(1);
  w.Key("config");
  w.BeginObject();
  w.Key("cdn_host");
  w.String("cdn.discordapp.com");
  w.Key("api_endpoint");
  w.String("//discord.com/api");
  w.Key("environment");
  w.String("production");
  w.EndObject();
  w.Key("user");
  w.BeginObject();
  w.Key("id");
  w.String("1");
  w.Key("username");
  w.String("presence-monitor");
  w.Key("discriminator");
  w.String("0");
  w.Key("global_name");
  w.String("Presence Monitor");
  w.Key("avatar");
  w.Null();
  w.Key("bot");
  w.Bool(false);
  w.Key("flags");
  w.Int(0);
  w.Key("premium_type");
  w.Int(0);
  w.EndObject();
  w.EndObject();
  w.Key("evt");
  w.String("READY");
  w.Key("nonce");
  w.Null();
  w.EndObject();
  return w.Take();
}

std::string CommandResponse(const nlohmann::ordered_json& request, std::string_view data_json) {
  common::JsonWriter w;
  WriteResponse(w, request, data_json, "");
  return w.Take();
}

std::string ErrorResponse(const nlohmann::ordered_json& request, int code, std::string_view message) {
  common::JsonWriter w;
  // The temporary string from CodeAndMessage lives until WriteResponse returns, so the view of it
  // stays valid throughout the call.
  WriteResponse(w, request, CodeAndMessage(code, message), "ERROR");
  return w.Take();
}

}  // namespace monitor
