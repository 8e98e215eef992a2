#ifndef MPV_PRESENCE_MONITOR_PROTOCOL_H_
#define MPV_PRESENCE_MONITOR_PROTOCOL_H_

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The chat application's side of its local RPC: what a handshake must hold
// and the payloads it answers with.
namespace monitor {

// Close frame codes.
inline constexpr int kCloseUnsupported = 1003;
inline constexpr int kInvalidClientId = 4000;
inline constexpr int kInvalidVersion = 4004;

// Error code in a command's error response for a payload that fails its
// checks, and for a command the monitor does not know.
inline constexpr int kInvalidPayload = 4000;
inline constexpr int kInvalidCommand = 4002;

// Why a connection is closed: the close frame's payload members.
struct CloseReason {
  int code = 0;
  std::string message;
};

// The outcome of checking a handshake payload: the client id when it is
// accepted, else the reason to close.
struct HandshakeCheck {
  std::string client_id;
  std::optional<CloseReason> refusal;
};

// Checks a handshake payload: a JSON object with "v" "1" (the number 1 is
// taken too) and a non-empty text "client_id". A payload that is not a JSON
// object is refused with kCloseUnsupported, a bad or missing version with
// kInvalidVersion ("Invalid version"), a bad or missing client id with
// kInvalidClientId ("Invalid Client ID"); the version is checked first.
HandshakeCheck CheckHandshake(std::string_view payload);

// {"code":<code>,"message":<message>}, the payload of a close frame.
std::string ClosePayload(const CloseReason& reason);

// The READY dispatch sent after a good handshake.
std::string ReadyPayload();

// The answer to an accepted command `request` (a parsed command payload):
// {"cmd":<request's cmd>,"data":<data_json>,"evt":null,"nonce":<request's
// nonce>}. `data_json` must be one JSON value. A member missing from the
// request is answered with null.
std::string CommandResponse(const nlohmann::ordered_json& request, std::string_view data_json);

// The error answer to `request`: like CommandResponse, with "data"
// {"code":<code>,"message":<message>} and "evt" "ERROR".
std::string ErrorResponse(const nlohmann::ordered_json& request, int code, std::string_view message);

}  // namespace monitor

#endif  // MPV_PRESENCE_MONITOR_PROTOCOL_H_
