/*
 * Turns the records into JSON text by driving a JsonWriter member by member. ToJson makes the
 * writer, the record's own Write fills it, and Activity nests the whole ActivityMain object inside
 * "args". Members come out in the order of the calls, not of the struct fields. A key and its
 * value are written or skipped together, since a key alone would break the JSON.
 */
#include "discordrpc/payloads/payloads.h"

#include "common/json_writer.h"

namespace discordrpc::payloads {
namespace {

void OptionalString(common::JsonWriter& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

// Zero counts as absent; a negative value is still written.
void OptionalInt(common::JsonWriter& w, std::string_view key, int64_t value) {
  if (value == 0) return;
  w.Key(key);
  w.Int(value);
}

}  // namespace

std::string ToJson(const Payload& p) {
  common::JsonWriter w;
  p.Write(w);
  return w.Take();
}

void Handshake::Write(common::JsonWriter& w) const {
  w.BeginObject();
  w.Key("v");
  w.String(V);
  w.Key("client_id");
  w.String(ClientID);
  w.EndObject();
}

void ActivityMain::Write(common::JsonWriter& w) const {
  w.BeginObject();
  OptionalString(w, "state", State);
  OptionalString(w, "state_url", StateURL);
  OptionalString(w, "details", Details);
  OptionalString(w, "details_url", DetailsURL);
  w.Key("assets");
  w.BeginObject();
  OptionalString(w, "large_image", Assets.LargeImage);
  OptionalString(w, "large_text", Assets.LargeText);
  OptionalString(w, "large_url", Assets.LargeURL);
  OptionalString(w, "small_image", Assets.SmallImage);
  OptionalString(w, "small_text", Assets.SmallText);
  OptionalString(w, "small_url", Assets.SmallURL);
  w.EndObject();
  // Presence decides here, not content: a Party with no ID and Size {2, 4} gives
  // "party":{"size":[2,4]}, and Secrets or Timestamps that are set but empty give {}.
  if (Party) {
    w.Key("party");
    w.BeginObject();
    OptionalString(w, "id", Party->ID);
    w.Key("size");
    w.BeginArray();
    w.Int(Party->Size[0]);
    w.Int(Party->Size[1]);
    w.EndArray();
    w.EndObject();
  }
  if (Secrets) {
    w.Key("secrets");
    w.BeginObject();
    OptionalString(w, "match", Secrets->Match);
    OptionalString(w, "join", Secrets->Join);
    OptionalString(w, "spectate", Secrets->Spectate);
    w.EndObject();
  }
  if (Timestamps) {
    w.Key("timestamps");
    w.BeginObject();
    OptionalInt(w, "start", Timestamps->Start);
    OptionalInt(w, "end", Timestamps->End);
    w.EndObject();
  }
  // Tested for presence rather than passed to OptionalInt, which would drop a type set to 0; here
  // that is written as "type":0.
  if (Type) {
    w.Key("type");
    w.Int(*Type);
  }
  if (StatusDisplayType) {
    w.Key("status_display_type");
    w.Int(*StatusDisplayType);
  }
  if (!Buttons.empty()) {
    w.Key("buttons");
    w.BeginArray();
    for (const ButtonPayload& b : Buttons) {
      w.BeginObject();
      w.Key("label");
      w.String(b.Label);
      w.Key("url");
      w.String(b.URL);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void Activity::Write(common::JsonWriter& w) const {
  w.BeginObject();
  w.Key("cmd");
  w.String(Cmd);
  w.Key("nonce");
  w.String(Nonce);
  w.Key("args");
  w.BeginObject();
  w.Key("pid");
  w.Int(Args.Pid);
  // With no activity set, "args" holds "pid" alone: the key is left out, not written as null.
  if (Args.Activity) {
    w.Key("activity");
    Args.Activity->Write(w);
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace discordrpc::payloads

