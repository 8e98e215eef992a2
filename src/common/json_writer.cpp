/*
 * Writes JSON text by appending to one string. Each value passes through BeforeValue, which
 * decides on the comma from two pieces of state: a stack with one flag per open container, and a
 * mark that a key was just written. Begin and End calls must pair up, since they push and pop that
 * stack. Texts and keys go through AppendJsonString, which copies plain runs whole and handles the
 * other characters one at a time.
 */
#include "common/json_writer.h"

#include <array>

#include "common/utf8.h"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendShortEscape(std::string& out, unsigned char c) {
  out.append("\\u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// For each byte: true for ASCII that goes out as it is.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
bool IsPlain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

}  // namespace

char* CopyPlainJsonText(std::string_view s, char* out) {
  for (char c : s) {
    if (!IsPlain(c)) return nullptr;
    *out++ = c;
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsPlain(s[i])) ++i;
  if (i == s.size()) {
    // Nothing to escape, the usual case (names, keys, most texts): the
    // quoted text goes out in one piece.
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    out[at] = '"';
    s.copy(out.data() + at + 1, s.size());
    out[at + 1 + s.size()] = '"';
    return;
  }
  out.push_back('"');
  out.append(s.data(), i);
  while (i < s.size()) {
    // Most text is plain ASCII: copy each run of it in one piece.
    size_t run = i;
    while (run < s.size() && IsPlain(s[run])) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<':
        case '>':
        case '&': AppendShortEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendShortEscape(out, c);
          } else {
            // Only 0x7F gets here: it is not in the plain table, yet JSON needs no escape for it.
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    // A valid non-ASCII character takes at least two bytes, so a size of 1 marks a bad byte; the
    // loop then goes on at the next one.
    if (r.code_point == kInvalidRune && r.size == 1) {
      out.append("\\ufffd");
    } else if (r.code_point == 0x2028) {
      out.append("\\u2028");
    } else if (r.code_point == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

// A value right after its key takes no comma, as Key has already placed the one before the member.
// At the top level the stack is empty and no comma is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  // The enclosing container needs no update here: its flag was cleared when this object began.
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name);
  out_.push_back(':');
  // Makes the next value skip its comma: for a second member "b" the comma comes before the name,
  // and the value follows the colon directly.
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_.append(std::to_string(v));
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

}  // namespace common
