// The least program that makes the bridge's exchanges: once a second the
// bridge's 17 request lines to mpv, in the bridge's order and with its
// request ids (1, 2, 3, ... over the whole run), each waiting for its reply;
// optionally one SET_ACTIVITY frame of about 600 bytes to a chat
// application's socket, each cycle or (--paced) on the cycles the bridge
// sends one at its default pace for the benchmark's playlist. Nothing
// else: no threads, no JSON library, no time-outs, no composing. scripts/bench runs it beside the bridge, each
// against its own mpv, as the floor of the bridge's whole-process cost.
//
// It talks to the kernel directly rather than through the project's socket
// header: what it measures is the bare cost of the exchanges.
//
//   mpv-presence-least [--read block|poll] [--chat PATH [--paced]] [--cycles N] MPV_SOCKET
//
// --read block (the default) waits for each reply in read(); --read poll
// waits in poll() for input first, then reads. --paced: a frame goes when
// the card's end time (now plus duration less time-pos) moved by 2 s or
// more since the last frame (a seek, the loop starting the file again),
// else when 15 s have passed since it (the clock of the state line moves
// every cycle), and never more than 5 in 20 s: the bridge's rules for a
// file that plays on its own. Runs until mpv closes its
// socket (exit status 0), for N cycles when --cycles is given (then prints
// one line with the count), or until a signal ends it. Any failure prints
// one line on standard error and exits with status 1; usage errors exit 2.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The properties the bridge asks for in a cycle that makes all 17 queries,
// in its order, with the command each is asked with.
struct Query {
  const char* command;
  const char* property;
};
constexpr Query kQueries[] = {
    {"get_property_string", "mpv-version"},
    {"get_property_string", "media-title"},
    {"get_property", "metadata/by-key/Title"},
    {"get_property", "metadata/by-key/Artist"},
    {"get_property", "metadata/by-key/Album"},
    {"get_property", "aid"},
    {"get_property", "vid"},
    {"get_property", "time-pos"},
    {"get_property", "duration"},
    {"get_property", "paused-for-cache"},
    {"get_property", "pause"},
    {"get_property_string", "loop-file"},
    {"get_property_string", "loop-playlist"},
    {"get_property", "percent-pos"},
    {"get_property", "playlist-count"},
    {"get_property", "playlist-pos-1"},
    {"get_property_string", "playtime-remaining"},
};

constexpr size_t kFrameSize = 600;
// The indexes of time-pos and duration in kQueries.
constexpr size_t kTimePos = 7;
constexpr size_t kDuration = 8;
constexpr size_t kNonceSize = 20;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mpv-presence-least: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage() {
  std::fputs("usage: mpv-presence-least [--read block|poll] [--chat PATH [--paced]] [--cycles N] MPV_SOCKET\n",
             stderr);
  std::exit(2);
}

int Connect(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    Fail(path);
  }
  std::strcpy(addr.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) Fail(path);
  return fd;
}

void WriteAll(int fd, const char* data, size_t size, const char* what) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(what);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Little-endian 32-bit integer at `out`.
void PutLe32(char* out, unsigned value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// A frame: opcode and length, then the payload.
size_t MakeFrame(char* out, size_t room, unsigned opcode, const char* payload, size_t size) {
  if (size + 8 > room) {
    std::fputs("mpv-presence-least: frame too large\n", stderr);
    std::exit(1);
  }
  PutLe32(out, opcode);
  PutLe32(out + 4, static_cast<unsigned>(size));
  std::memcpy(out + 8, payload, size);
  return size + 8;
}

// The cycle's SET_ACTIVITY frame, kFrameSize bytes long: an activity of the
// shape the bridge sends for an untagged file, with "details", "state" and
// "large_text" padded to that size (each within the chat application's
// 128-character limit). Sets `nonce_at` to the frame offset of the nonce,
// which each cycle renews.
size_t MakeActivityFrame(char* out, size_t room, size_t& nonce_at) {
  static const char kFormat[] =
      "{\"cmd\":\"SET_ACTIVITY\",\"nonce\":\"%s\",\"args\":{\"pid\":%d,\"activity\":{"
      "\"state\":\"A: 00:00:01/00:00:05%.*s\",\"details\":\"first.wav%.*s\",\"assets\":{"
      "\"large_image\":\"mpv\",\"large_text\":\"mpv 0.35.1%.*s\",\"small_image\":\"loop\","
      "\"small_text\":\"Looping (20%%) [1/2]\"},\"timestamps\":{\"end\":%ld}}}}";
  static const char kFiller[] =
      "................................................................"
      "................................................................";
  // Room under the limit in "state", "details" and "large_text".
  const int kRoom[3] = {128 - 20, 128 - 9, 128 - 10};
  const char nonce[kNonceSize + 1] = "00000000000000000000";
  const long end = static_cast<long>(time(nullptr)) + 3600;
  const int pid = static_cast<int>(getpid());
  char payload[kFrameSize];
  const int base = std::snprintf(payload, sizeof(payload), kFormat, nonce, pid, 0, kFiller, 0,
                                 kFiller, 0, kFiller, end);
  int pad = static_cast<int>(kFrameSize - 8) - base;
  if (base < 0 || pad < 0 || pad > kRoom[0] + kRoom[1] + kRoom[2]) {
    std::fputs("mpv-presence-least: cannot make the activity frame\n", stderr);
    std::exit(1);
  }
  int fill[3];
  for (int i = 0; i < 3; ++i) {
    fill[i] = pad < kRoom[i] ? pad : kRoom[i];
    pad -= fill[i];
  }
  const int size = std::snprintf(payload, sizeof(payload), kFormat, nonce, pid, fill[0], kFiller,
                                 fill[1], kFiller, fill[2], kFiller, end);
  nonce_at = 8 + static_cast<size_t>(std::strstr(payload, nonce) - payload);
  return MakeFrame(out, room, 1, payload, static_cast<size_t>(size));
}

// A new nonce in place: 20 characters of 0-9a-z.
void RenewNonce(char* nonce, unsigned& state) {
  static const char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (size_t i = 0; i < kNonceSize; ++i) {
    state = state * 1103515245u + 12345u;
    nonce[i] = kLetters[(state >> 16) % 36];
  }
}

// The reply buffer: bytes read from mpv and not yet used.
struct Input {
  char data[65536];
  size_t size = 0;
};

// True when `line` is the reply to request `id`: it holds "request_id":<id>
// followed by ',' or '}'. Event lines carry no request id.
bool IsReply(const char* line, size_t size, const char* key, size_t key_size) {
  const void* at = memmem(line, size, key, key_size);
  if (at == nullptr) return false;
  const char* after = static_cast<const char*>(at) + key_size;
  return after < line + size && (*after == ',' || *after == '}');
}

// The number after "data": in a reply line, or 0.
double DataNumber(const char* line, size_t size) {
  static const char kData[] = "\"data\":";
  const void* at = memmem(line, size, kData, sizeof(kData) - 1);
  if (at == nullptr) return 0;
  return std::strtod(static_cast<const char*>(at) + sizeof(kData) - 1, nullptr);
}

// Reads until the reply to the request whose "request_id":<id> text is
// `key`; keeps what follows it, and the number of its "data" in `number`
// when given. Returns false at the end of mpv's stream.
bool AwaitReply(int fd, bool poll_first, Input& in, const char* key, size_t key_size, double* number) {
  size_t scanned = 0;  // Bytes of in.data known to hold no newline.
  size_t line_start = 0;
  for (;;) {
    while (scanned < in.size) {
      char* nl = static_cast<char*>(std::memchr(in.data + scanned, '\n', in.size - scanned));
      if (nl == nullptr) {
        scanned = in.size;
        break;
      }
      const size_t line_end = static_cast<size_t>(nl - in.data);
      const bool reply = IsReply(in.data + line_start, line_end - line_start, key, key_size);
      if (reply && number != nullptr) *number = DataNumber(in.data + line_start, line_end - line_start);
      line_start = scanned = line_end + 1;
      if (reply) {
        in.size -= line_start;
        std::memmove(in.data, in.data + line_start, in.size);
        return true;
      }
    }
    // Drops the lines passed over, keeping the unfinished one.
    in.size -= line_start;
    std::memmove(in.data, in.data + line_start, in.size);
    scanned -= line_start;
    line_start = 0;
    if (in.size == sizeof(in.data)) in.size = scanned = 0;  // A huge line: not the reply.
    if (poll_first) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        Fail("poll");
      }
    }
    const ssize_t n = read(fd, in.data + in.size, sizeof(in.data) - in.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("read");
    }
    if (n == 0) return false;
    in.size += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool poll_first = false;
  bool paced = false;
  const char* chat_path = nullptr;
  const char* mpv_path = nullptr;
  long cycles = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--read") == 0 && i + 1 < argc) {
      ++i;
      if (std::strcmp(argv[i], "poll") == 0) {
        poll_first = true;
      } else if (std::strcmp(argv[i], "block") != 0) {
        Usage();
      }
    } else if (std::strcmp(argv[i], "--chat") == 0 && i + 1 < argc) {
      chat_path = argv[++i];
    } else if (std::strcmp(argv[i], "--paced") == 0) {
      paced = true;
    } else if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      char* end = nullptr;
      cycles = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || cycles < 1) Usage();
    } else if (argv[i][0] != '-' && mpv_path == nullptr) {
      mpv_path = argv[i];
    } else {
      Usage();
    }
  }
  if (mpv_path == nullptr || (paced && chat_path == nullptr)) Usage();

  const int mpv = Connect(mpv_path);
  int chat = -1;
  static char frame[kFrameSize + 64];
  size_t frame_size = 0, nonce_at = 0;
  unsigned nonce_state = static_cast<unsigned>(getpid());
  if (chat_path != nullptr) {
    chat = Connect(chat_path);
    static const char kHandshake[] = "{\"v\":\"1\",\"client_id\":\"123456789012345678\"}";
    char hello[128];
    const size_t size = MakeFrame(hello, sizeof(hello), 0, kHandshake, sizeof(kHandshake) - 1);
    WriteAll(chat, hello, size, "write chat");
    frame_size = MakeActivityFrame(frame, sizeof(frame), nonce_at);
  }

  static Input in;
  static char discard[65536];
  char line[128];
  char key[40];
  long long id = 1;
  // The pace: the end time and the time of the last frame, and the times of
  // the last five frames (a ring).
  double sent_end = -1e18, sent_at = -1e18;
  double budget[5] = {-1e18, -1e18, -1e18, -1e18, -1e18};
  size_t budget_next = 0;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long done = 0; cycles < 0 || done < cycles; ++done) {
    // The next tick, one second on; a tick missed while busy is run at once.
    next.tv_sec += 1;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) {
      next = now;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }

    double values[sizeof(kQueries) / sizeof(kQueries[0])] = {};
    for (size_t qi = 0; qi < sizeof(kQueries) / sizeof(kQueries[0]); ++qi) {
      const Query& q = kQueries[qi];
      const int size = std::snprintf(line, sizeof(line), "{\"command\":[\"%s\",\"%s\"],\"request_id\":%lld}\n",
                                     q.command, q.property, id);
      const int key_size = std::snprintf(key, sizeof(key), "\"request_id\":%lld", id);
      ++id;
      WriteAll(mpv, line, static_cast<size_t>(size), "write mpv");
      double* number = qi == kTimePos || qi == kDuration ? &values[qi] : nullptr;
      if (!AwaitReply(mpv, poll_first, in, key, static_cast<size_t>(key_size), number)) return 0;
    }

    if (chat >= 0) {
      // The chat application answers each frame; what it sent since the
      // last cycle is taken off the socket without waiting, so its buffer
      // never fills.
      const ssize_t n = recv(chat, discard, sizeof(discard), MSG_DONTWAIT);
      if (n == 0) {
        std::fputs("mpv-presence-least: the chat application closed the connection\n", stderr);
        return 1;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Fail("read chat");
      bool send_now = true;
      if (paced) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        const double at = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
        const double end = at + values[kDuration] - values[kTimePos];
        const bool matters = end - sent_end >= 2 || sent_end - end >= 2;
        send_now = (matters || at - sent_at >= 15) && at - budget[budget_next] >= 20;
        if (send_now) {
          sent_end = end;
          sent_at = at;
          budget[budget_next] = at;
          budget_next = (budget_next + 1) % 5;
        }
      }
      if (send_now) {
        RenewNonce(frame + nonce_at, nonce_state);
        WriteAll(chat, frame, frame_size, "write chat");
      }
    }
  }
  std::printf("%ld cycles of %zu exchanges\n", cycles, sizeof(kQueries) / sizeof(kQueries[0]));
  return 0;
}
