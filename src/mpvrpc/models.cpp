#include "mpvrpc/models.h"

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace mpvrpc {
namespace {

using nlohmann::json;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for `name`: the exact one if present, else the first (in name
// order) whose name differs only in letter case; nullptr when none.
json* FindMember(json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Reads a text member; a missing or null member leaves `out` empty.
bool ReadText(json& obj, std::string_view name, std::string& out) {
  json* m = FindMember(obj, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = std::move(m->get_ref<std::string&>());
  return true;
}

bool ReadRequestId(json& obj, int64_t& out) {
  json* m = FindMember(obj, "request_id");
  if (m == nullptr || m->is_null()) return true;
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
    return true;
  }
  if (m->is_number_unsigned()) {
    const uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // Floats (1.0 too), texts, booleans, lists and objects.
  return false;
}

// Turns every number inside `root` into a double, as the reply's values are
// defined to be. Walks with its own stack rather than recursion: a line may
// nest millions of levels deep, far beyond what the thread's stack holds.
void NumbersToDouble(json& root) {
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json& v = *pending.back();
    pending.pop_back();
    if (v.is_number_integer()) {
      v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                 : static_cast<double>(v.get<int64_t>());
    } else if (v.is_structured()) {
      // Replacing numbers in place never moves the containers' elements,
      // so these pointers stay valid.
      for (json& child : v) pending.push_back(&child);
    }
  }
}

}  // namespace

request newRequest(int64_t id, std::string_view name, std::vector<std::string> args) {
  request req;
  req.Command.reserve(args.size() + 1);
  req.Command.emplace_back(name);
  for (std::string& a : args) req.Command.push_back(std::move(a));
  req.RequestID = id;
  return req;
}

std::string encodeRequest(const request& req) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("command");
  w.BeginArray();
  for (const std::string& part : req.Command) w.String(part);
  w.EndArray();
  w.Key("request_id");
  w.Int(req.RequestID);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

std::optional<response> decodeResponse(std::string_view line) {
  // The non-throwing parse: a syntax error, a lone surrogate escape or a
  // number beyond the double range (1e400) gives a discarded value.
  json doc = json::parse(common::ToValidUtf8(line), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  response r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return std::nullopt;
  if (!ReadText(doc, "error", r.Error) || !ReadText(doc, "event", r.Event) ||
      !ReadRequestId(doc, r.RequestID)) {
    return std::nullopt;
  }
  if (json* data = FindMember(doc, "data"); data != nullptr) {
    r.Data = std::move(*data);
    NumbersToDouble(r.Data);
  }
  return r;
}

}  // namespace mpvrpc
