#ifndef MPV_PRESENCE_BENCH_LINE_PEER_H_
#define MPV_PRESENCE_BENCH_LINE_PEER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/unix_socket.h"

namespace bench {

// The lines of one poll cycle with all 17 queries, as the player would see
// and answer them: an untagged video, playing, entry 3 of a playlist of 12.
struct CycleLine {
  std::string_view property;
  // The reply's "data" as JSON text, or empty for a reply without data.
  std::string_view data;
  // The reply's "error".
  std::string_view error;
  bool text_query;  // get_property_string rather than get_property.
};
const std::vector<CycleLine>& CycleLines();

// The reply line (with its newline) that mpv writes for `line` and `id`.
void AppendReply(const CycleLine& line, int64_t id, std::string& out);

// A peer thread that answers request lines on a socket, one reply line per
// request line, from one read-split-answer-write loop: each read's complete
// lines are answered and the replies written with one write. It ends when
// the other side closes; the destructor shuts the socket down and joins.
class LinePeer {
 public:
  // How the peer answers one line (without its newline): by appending the
  // reply, newline included, to `out`.
  class Answerer {
   public:
    virtual ~Answerer() = default;
    virtual void Answer(std::string_view line, std::string& out) = 0;
  };

  // `answerer` must outlive the peer.
  LinePeer(common::UnixSocket socket, Answerer& answerer);
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

 private:
  void loop();

  common::UnixSocket socket_;
  Answerer& answerer_;
  std::thread thread_;
};

// Answers as mpv does: reads the property name and request id from the line
// and looks the property up in CycleLines().
class FakeMpvAnswerer : public LinePeer::Answerer {
 public:
  void Answer(std::string_view line, std::string& out) override;
};

// The floor's peer: answers the i-th line with the i-th of `replies`
// (cycling), whatever the line holds.
class EchoAnswerer : public LinePeer::Answerer {
 public:
  explicit EchoAnswerer(std::vector<std::string> replies) : replies_(std::move(replies)) {}
  void Answer(std::string_view line, std::string& out) override;

 private:
  std::vector<std::string> replies_;
  size_t next_ = 0;
};

}  // namespace bench

#endif  // MPV_PRESENCE_BENCH_LINE_PEER_H_
