/*
 * Turns the JSON text of a handshake or an activity into typed payload structs. Each entry point
 * first makes sure the text is a JSON object, then reads members one by one, descending into
 * nested objects through pointers into the parsed document. The first member of the wrong kind
 * ends the parse with an error naming it, and no partial result is returned. Members that no
 * reader asks for are ignored.
 */
#include "discordrpc/payload_reader.h"

#include <nlohmann/json.hpp>

namespace discordrpc::payloads {
namespace {

using nlohmann::json;

// Readers for one member of an object: absent (or null) leaves `out` as it
// is; a value of another kind is an error naming the member.
common::Status ReadString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return common::Error::Message(std::string("\"") + key + "\" is not a text");
  out = it->get<std::string>();
  return {};
}

common::Status ReadInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The check is on how the number was written: 5 passes, while 5.0 parses as a floating-point
  // value and is refused.
  if (!it->is_number_integer()) {
    return common::Error::Message(std::string("\"") + key + "\" is not an integer");
  }
  out = it->get<int64_t>();
  return {};
}

// The object member `key`, or nullptr when absent or null.
common::Result<const json*> ReadObject(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return common::Error::Message(std::string("\"") + key + "\" is not an object");
  // The pointer refers into `obj`, so the parsed document must outlive its use. Callers check
  // twice: a failed Result means the wrong kind, a null pointer inside a good one means nothing to
  // read.
  return &*it;
}

common::Result<json> ParseObject(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value. It is tested first
  // because it is not an object either and would otherwise get the less exact message below.
  if (j.is_discarded()) return common::Error::Message("payload is not valid JSON");
  if (!j.is_object()) return common::Error::Message("payload is not a JSON object");
  return j;
}

// Runs the member readers in order and stops at the first error.
#define RETURN_IF_ERROR(expr)        \
  do {                               \
    common::Status s_ = (expr);      \
    if (!s_) return s_.error();      \
  } while (0)

common::Result<PartyPayload> ParseParty(const json& j) {
  PartyPayload p;
  RETURN_IF_ERROR(ReadString(j, "id", p.ID));
  auto it = j.find("size");
  if (it != j.end() && !it->is_null()) {
    // The length is tested before the elements, as indexing a const array past its end is
    // undefined. [1, 5] passes; [1], [1, 2, 3] and [1, 2.5] are errors.
    if (!it->is_array() || it->size() != 2 || !(*it)[0].is_number_integer() ||
        !(*it)[1].is_number_integer()) {
      return common::Error::Message("\"size\" is not a pair of integers");
    }
    p.Size = {(*it)[0].get<int64_t>(), (*it)[1].get<int64_t>()};
  }
  return p;
}

common::Result<ActivityMain> ParseActivityMain(const json& j) {
  ActivityMain a;
  RETURN_IF_ERROR(ReadString(j, "state", a.State));
  RETURN_IF_ERROR(ReadString(j, "details", a.Details));
  auto assets = ReadObject(j, "assets");
  if (!assets) return assets.error();
  // Assets are filled in place, whereas party, secrets and timestamps are built aside and assigned
  // only once read whole. An empty object there is still assigned, unlike an absent one.
  if (*assets != nullptr) {
    const json& o = **assets;
    RETURN_IF_ERROR(ReadString(o, "large_image", a.Assets.LargeImage));
    RETURN_IF_ERROR(ReadString(o, "large_text", a.Assets.LargeText));
    RETURN_IF_ERROR(ReadString(o, "small_image", a.Assets.SmallImage));
    RETURN_IF_ERROR(ReadString(o, "small_text", a.Assets.SmallText));
  }
  auto party = ReadObject(j, "party");
  if (!party) return party.error();
  if (*party != nullptr) {
    auto p = ParseParty(**party);
    if (!p) return p.error();
    a.Party = std::move(*p);
  }
  auto secrets = ReadObject(j, "secrets");
  if (!secrets) return secrets.error();
  if (*secrets != nullptr) {
    SecretsPayload s;
    RETURN_IF_ERROR(ReadString(**secrets, "match", s.Match));
    RETURN_IF_ERROR(ReadString(**secrets, "join", s.Join));
    RETURN_IF_ERROR(ReadString(**secrets, "spectate", s.Spectate));
    a.Secrets = std::move(s);
  }
  auto timestamps = ReadObject(j, "timestamps");
  if (!timestamps) return timestamps.error();
  if (*timestamps != nullptr) {
    TimestampsPayload t;
    RETURN_IF_ERROR(ReadInt(**timestamps, "start", t.Start));
    RETURN_IF_ERROR(ReadInt(**timestamps, "end", t.End));
    a.Timestamps = t;
  }
  return a;
}

}  // namespace

common::Result<Handshake> ParseHandshake(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return j.error();
  Handshake h;
  // Cleared so that a text without "v" gives an empty V rather than anything a new Handshake
  // starts with.
  h.V.clear();
  RETURN_IF_ERROR(ReadString(*j, "v", h.V));
  RETURN_IF_ERROR(ReadString(*j, "client_id", h.ClientID));
  return h;
}

common::Result<Activity> ParseActivity(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return j.error();
  Activity a;
  a.Cmd.clear();
  RETURN_IF_ERROR(ReadString(*j, "cmd", a.Cmd));
  RETURN_IF_ERROR(ReadString(*j, "nonce", a.Nonce));
  auto args = ReadObject(*j, "args");
  if (!args) return args.error();
  // Missing "args" is no error: the result then carries just the command and nonce that were read.
  if (*args == nullptr) return a;
  RETURN_IF_ERROR(ReadInt(**args, "pid", a.Args.Pid));
  auto activity = ReadObject(**args, "activity");
  if (!activity) return activity.error();
  if (*activity != nullptr) {
    auto m = ParseActivityMain(**activity);
    // A fault deep inside fails the whole activity: {"args":{"activity":{"state":5}}} ends here
    // with "state" is not a text.
    if (!m) return m.error();
    a.Args.Activity = std::move(*m);
  }
  return a;
}

}  // namespace discordrpc::payloads

#undef RETURN_IF_ERROR
