#ifndef MPV_PRESENCE_MPVRPC_CLIENT_H_
#define MPV_PRESENCE_MPVRPC_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "common/unix_socket.h"
#include "mpvrpc/value.h"

namespace mpvrpc {

struct request;
struct response;
struct Answer;

// What one property query came to. Either the player answered: with a
// value, with its own error (such as "property unavailable") or with a
// value the query cannot use, none of which says anything about the link;
// or no answer came at all: no reply within the reply bound (an
// undecodable reply line ends that way too), the connection lost, or the
// request not written.
//
// A Reply is a common::Result<T>, so it reads the same way (ok(), value(),
// error()); answered() tells the two kinds of failure apart.
template <typename T>
class [[nodiscard]] Reply : public common::Result<T> {
 public:
  Reply(T value) : common::Result<T>(std::move(value)) {}  // NOLINT
  // The player answered, but not with a value for this query: its own
  // error (`error`'s text is then the player's), or a value of a kind the
  // query cannot give.
  static Reply Refusal(common::Error error) { return Reply(std::move(error), true); }
  // No answer came.
  static Reply NoAnswer(common::Error error) { return Reply(std::move(error), false); }
  // The same failure as `other` (which must have failed), for a reply of
  // another type.
  template <typename U>
  static Reply FailureOf(const Reply<U>& other) {
    return Reply(other.error(), other.answered());
  }
  template <typename U>
  static Reply FailureOf(Reply<U>&& other) {
    const bool answered = other.answered();
    return Reply(std::move(other).error(), answered);
  }

  // False only when the query failed without an answer from the player.
  bool answered() const { return answered_; }

 private:
  Reply(common::Error error, bool answered)
      : common::Result<T>(std::move(error)), answered_(answered) {}

  bool answered_ = true;
};

// The two property queries the activity builder makes. mpvrpc::Client is
// the real one; tests substitute their own.
class Properties {
 public:
  virtual ~Properties() = default;
  // "get_property": the value (absent for null), or why there is none.
  virtual Reply<Value> GetProperty(std::string_view name) = 0;
  // "get_property_string": the text (empty for an absent value), or why
  // there is none.
  virtual Reply<std::string> GetPropertyString(std::string_view name) = 0;
};

// The commands that the card's settings add to the property queries.
// mpvrpc::Client is the real one; tests substitute their own.
class Commands : public Properties {
 public:
  // "expand-text": `text` with mpv's property expansion done by the player.
  virtual Reply<std::string> ExpandText(std::string_view text) = 0;
  // "show-text": `text` on the player's screen for `duration`.
  virtual Reply<Value> ShowText(std::string_view text, std::chrono::milliseconds duration) = 0;

  // "get_property" as GetProperty, but a text keeps the bytes the player
  // sent: bytes that are not valid UTF-8 (a file name in another encoding)
  // stay as they came, where GetProperty has U+FFFD for each. By default,
  // GetProperty itself.
  virtual Reply<Value> GetPropertyAsSent(std::string_view name) { return GetProperty(name); }
  // How many file changes the player has told so far: its "start-file",
  // "end-file" and "file-loaded" events, which it writes to every client
  // unasked, read past by the calls. A change that a reply shows has its
  // events read at the latest by the next call. Always 0 by default.
  virtual uint64_t FileEvents() const { return 0; }
};

// The line a client is cutting from the player's stream (Client's own).
struct LineState {
  // The part of the current line read so far.
  std::string line;
  // The current line has outgrown the longest line kept and is skipped.
  bool skipping = false;
  // While skipping: the first and the last bytes of the line, where the
  // request id it answers may be read.
  std::string head;
  std::string tail;
};

// How long a call waits for its reply while the connection stays open.
inline constexpr std::chrono::milliseconds kReplyTimeout{2000};

// A client of mpv's JSON IPC: newline-delimited JSON over a Unix-domain
// socket. Each call writes one numbered request line and then reads the
// socket itself until the reply with its id comes, dropping event lines,
// undecodable lines and replies that nobody waits for any more (a call that
// timed out) on the way. Reading on the calling thread spares every
// exchange the hand-over from a reader thread to the waiting caller (a
// thread wake-up, as dear as the round trip itself), and nothing wakes the
// program between calls: lines that come then wait in the socket until the
// next call reads past them.
//
// Thread safety: Open, Call (and the property queries), Close and the
// destructor are made from one thread at a time; IsClosed may be asked from
// any thread at any time.
class Client : public Commands {
 public:
  // A closed client whose first request will carry id 1. A call gives up
  // when its reply has not come `reply_timeout` after it began (writing the
  // request included). `notice`, when given, takes the one line said about
  // a reply too long to be kept (the first of them on a connection).
  explicit Client(std::chrono::milliseconds reply_timeout = kReplyTimeout,
                  std::function<void(std::string_view)> notice = {});
  // Closes the client if it is open, ignoring the result.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to the player's socket at `path` (waiting at most 5 seconds).
  // On failure the client stays closed and the error reads
  // "dial unix <path>: <reason>". Fails on a client already open.
  [[nodiscard]] common::Status Open(std::string_view path);

  // As Open, on the connection mpv handed over when it started this program:
  // `fd_text` is the N of "--mpv-ipc-fd=N" (see pipe::Inherit for the
  // checks and their errors). Nothing is connected.
  [[nodiscard]] common::Status OpenInherited(std::string_view fd_text);

  // True while no connection is held: before Open, after a failed Open and
  // after Close. A call seeing the player go does not close the client.
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Runs the command `name` with `args` and returns its "data" (null when
  // absent). Every call takes the next request id, whether it succeeds or
  // not. Errors:
  //  - the player's "error" text, unchanged, when it is not "success" (empty
  //    text when the reply has no "error");
  //  - the write error, wrapping EPIPE when the player has gone;
  //  - once the player's end of the connection has gone (end of stream or a
  //    read error), an error wrapping EPIPE, both for a call that was waiting
  //    and for every later call, so IsBrokenPipe() holds;
  //  - "mpv-ipc: no reply to request N within 2s" when the connection stays
  //    open but no matching reply comes within the reply time-out, which
  //    bounds the whole call, the write of the request too (an mpv that
  //    reads nothing); a late reply to that request is dropped;
  //  - "mpv-ipc: the reply to request N is longer than 16 MiB" as soon as
  //    the reply line, too long to be kept, has been read past (it counts
  //    as answered; see `notice`);
  //  - once the player has reset the connection (ECONNRESET, as when mpv
  //    quits with a request of ours unread), an error wrapping EPIPE, as
  //    for a broken pipe;
  //  - an error wrapping EPIPE on a closed client.
  [[nodiscard]] common::Result<nlohmann::json> Call(std::string_view name,
                                                    std::vector<std::string> args);

  // Call("get_property", {name}), its "data" sorted by kind. The errors
  // are those of Call; the player's own error text counts as answered, all
  // others as no answer.
  Reply<Value> GetProperty(std::string_view name) override;
  // Call("get_property_string", {name}): the text, empty for an absent
  // value. A value of another kind is an error naming the property, which
  // counts as answered.
  Reply<std::string> GetPropertyString(std::string_view name) override;

  // Commands::ExpandText, as Call("expand-text", {text}); a result that is
  // not text is an error, which counts as answered.
  Reply<std::string> ExpandText(std::string_view text) override;
  // Commands::ShowText, as Call("show-text", {text, milliseconds}).
  Reply<Value> ShowText(std::string_view text, std::chrono::milliseconds duration) override;
  // Commands::GetPropertyAsSent: the request line of GetProperty, its reply
  // read with decodeResponseAsSent.
  Reply<Value> GetPropertyAsSent(std::string_view name) override;
  // Commands::FileEvents: counted from this client's first Open.
  uint64_t FileEvents() const override { return file_events_; }
  // Call("print-text", {text}): mpv writes `text` as one of its own
  // messages (on its terminal and in its --log-file, as --msg-level lets
  // it). Sent as a JSON array, the text is taken as it is.
  Reply<Value> PrintText(std::string_view text);

  // Which "client-message" events (mpv's script-message, script-message-to
  // and script-binding) to keep: those whose "args" `keep` holds true for.
  // mpv writes every script's messages to every client, so the others are
  // dropped as they are read, whatever their number, and cost no memory.
  // Until this is called none is kept.
  using MessageFilter = std::function<bool(const std::vector<std::string>& args)>;
  void KeepClientMessages(MessageFilter keep) { keep_ = std::move(keep); }

  // The "args" of the kept "client-message" events read past since the
  // last call of this, oldest first; every one of them.
  std::vector<std::vector<std::string>> TakeClientMessages();

  // Closes the connection and returns the close result. The client is
  // closed afterwards either way. Returns at once on a client that is not
  // open (never opened, failed to open, or closed).
  [[nodiscard]] common::Status Close();

 private:
  // Makes `sock`, reached under `name`, the client's connection.
  common::Status adopt(common::UnixSocket sock, std::string_view name);
  // Call with one argument, as the property queries make it.
  // The reply goes to `out`, as for exchange.
  Reply<std::monostate> query(std::string_view command, std::string_view name, Answer& out);
  // Writes the request line `line` for request `id` and waits for its reply,
  // which it puts in `out`; succeeds when the player's error text is
  // "success". The caller's `out` spares the reply every move on the way.
  Reply<std::monostate> exchange(int64_t id, std::string_view line, Answer& out);
  // Writes what is left of an earlier request line, then `line`, waiting
  // for room until `deadline`. False when the deadline passed first: the
  // rest of a begun line is kept for the next call, a line not begun is
  // dropped.
  common::Result<bool> write(std::string_view line, std::chrono::steady_clock::time_point deadline);
  // Sends `out` until all of it has gone or `deadline` has passed; the
  // number of bytes sent.
  common::Result<size_t> sendBy(std::string_view out, std::chrono::steady_clock::time_point deadline);
  // The error a call gets for request `id` when nothing came in time.
  common::Error noReply(int64_t id) const;
  // Reads and decodes lines until the reply to request `id` comes (put in
  // `out`), the player's end goes, or `deadline` passes.
  common::Status readloop(int64_t id, std::chrono::steady_clock::time_point deadline, Answer& out);
  // Tells notice_, once, that the reply to request `id` was too long.
  void tooLong(int64_t id);
  // Marks the connection as ended: `cause` (wrapping EPIPE) is what the
  // waiting call and every later one returns.
  common::Error fail(common::Error cause);

  const std::chrono::milliseconds reply_timeout_;
  // The id of the next request.
  int64_t reqid_ = 1;
  common::UnixSocket socket_;
  std::string path_;
  std::atomic<bool> closed_{true};
  // Set once the player's end has gone: no reply can come any more.
  std::optional<common::Error> broken_;
  // The request line being written, kept so that a query allocates nothing
  // for it.
  std::string request_line_;
  // The call under way waited for room to write its line.
  bool waited_to_write_ = false;
  // The bytes of request lines that an mpv not reading left unsent: they
  // go out first with the next call, so that no line is cut.
  std::string unsent_;
  // The line being read.
  LineState lines_;
  // Bytes read after the reply that ended the last call, not yet taken
  // apart (events, mostly); the next call reads them first.
  std::string unread_;
  // The line about a reply too long to be kept has been given to notice_.
  bool told_too_long_ = false;
  const std::function<void(std::string_view)> notice_;
  // See KeepClientMessages and TakeClientMessages.
  MessageFilter keep_;
  std::vector<std::vector<std::string>> client_messages_;
  // See FileEvents.
  uint64_t file_events_ = 0;
  // The call under way reads its reply as sent (GetPropertyAsSent).
  bool as_sent_ = false;
};

}  // namespace mpvrpc

#endif  // MPV_PRESENCE_MPVRPC_CLIENT_H_
