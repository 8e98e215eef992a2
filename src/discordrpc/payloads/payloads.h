#ifndef MPV_PRESENCE_DISCORDRPC_PAYLOADS_PAYLOADS_H_
#define MPV_PRESENCE_DISCORDRPC_PAYLOADS_PAYLOADS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace common {
class JsonWriter;
}

// The records that travel in frames to the chat application, as plain
// structs. Each knows how to write itself as JSON, with members in a fixed
// order and empty members left out as noted. Nothing here reads them back:
// only the tests do that.
namespace discordrpc::payloads {

// Anything that may travel in a frame.
class Payload {
 public:
  virtual ~Payload() = default;
  // Appends the record as one JSON value.
  virtual void Write(common::JsonWriter& w) const = 0;
};

// Compact JSON text of `p`.
std::string ToJson(const Payload& p);

// The first frame on a connection: {"v":"1","client_id":...}. The id is sent
// as it is, even when empty.
struct Handshake : Payload {
  std::string V = "1";
  std::string ClientID;

  void Write(common::JsonWriter& w) const override;
};

// "assets": every member left out when empty; the object itself is always
// written, as {} when all are empty. Order: "large_image", "large_text",
// "large_url", "small_image", "small_text", "small_url".
struct AssetsPayload {
  std::string LargeImage;
  std::string LargeText;
  std::string SmallImage;
  std::string SmallText;
  std::string LargeURL;
  std::string SmallURL;
};

// One of "buttons": {"label":...,"url":...}.
struct ButtonPayload {
  std::string Label;
  std::string URL;
};

// "party": "id" left out when empty; "size" [players, max] always written.
struct PartyPayload {
  std::string ID;
  std::array<int64_t, 2> Size{0, 0};
};

// "secrets": each member left out when empty.
struct SecretsPayload {
  std::string Match;
  std::string Join;
  std::string Spectate;
};

// "timestamps": seconds since the Unix epoch; a member is left out when 0.
struct TimestampsPayload {
  int64_t Start = 0;
  int64_t End = 0;
};

// The activity object, members in the order written: "state", "state_url",
// "details", "details_url" (each left out when empty), "assets", then
// "party", "secrets", "timestamps", "type", "status_display_type" when
// present and "buttons" when there is one.
struct ActivityMain {
  std::string State;
  std::string Details;
  std::string StateURL;
  std::string DetailsURL;
  AssetsPayload Assets;
  std::optional<PartyPayload> Party;
  std::optional<SecretsPayload> Secrets;
  std::optional<TimestampsPayload> Timestamps;
  std::optional<int64_t> Type;
  std::optional<int64_t> StatusDisplayType;
  std::vector<ButtonPayload> Buttons;

  void Write(common::JsonWriter& w) const;
};

struct ArgsPayload {
  int64_t Pid = 0;
  // Left out when absent.
  std::optional<ActivityMain> Activity;
};

// The SET_ACTIVITY command: {"cmd":...,"nonce":...,"args":{"pid":...,
// "activity":{...}}}.
struct Activity : Payload {
  std::string Cmd = "SET_ACTIVITY";
  std::string Nonce;
  ArgsPayload Args;

  void Write(common::JsonWriter& w) const override;
};

}  // namespace discordrpc::payloads

#endif  // MPV_PRESENCE_DISCORDRPC_PAYLOADS_PAYLOADS_H_
