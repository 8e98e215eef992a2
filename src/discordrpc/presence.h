#ifndef MPV_PRESENCE_DISCORDRPC_PRESENCE_H_
#define MPV_PRESENCE_DISCORDRPC_PRESENCE_H_

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "discordrpc/activity.h"
#include "discordrpc/client.h"

namespace discordrpc {

// The presence connection to the chat application: a Client plus Update.
// All methods may be called from any thread at any time; see Client for
// what each returns.
class Presence {
 public:
  // A presence for the application `client_id` over a client with no
  // connection yet; `dial` reaches each socket the client tries.
  // `roots`: as for Client.
  explicit Presence(std::string client_id, pipe::Dialer dial = pipe::Dial,
                    std::optional<pipe::SearchRoots> roots = std::nullopt);
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Finds the socket, connects (at most 5 s for each socket tried) and
  // sends the handshake, without storing the connection; then storing it
  // (Client::Connect, Client::Adopt).
  common::Result<Client::Pending> Connect();
  void Adopt(Client::Pending conn);
  // The socket search that Connect makes (Client::Look, Client::WatchFolders,
  // Client::GlanceFolders).
  std::vector<pipe::FoundSocket> Look();
  std::vector<pipe::WatchedFolder> WatchFolders();
  std::vector<std::string> GlanceFolders();
  // Sends the activity as one SET_ACTIVITY frame with a fresh nonce and the
  // process id; the texts are fitted to the chat application's limits
  // (FitActivityText). Returns Client::send's result: an error wraps EPIPE
  // when the chat application has closed its end.
  common::Status Update(const Activity& activity);
  // Clears the activity shown: a SET_ACTIVITY frame whose "args" hold only
  // the process id. Returns as Update.
  common::Status Clear();
  // Update without waiting for the chat application (Client::trySend).
  common::Result<SendOutcome> TryUpdate(const Activity& activity);
  // Clear without waiting for the chat application.
  common::Result<SendOutcome> TryClear();
  // Sends the rest of a frame that TryUpdate or TryClear began (Client::finishSend).
  common::Status FinishUpdate();
  // Reads and logs what the chat application has sent (Client::readReplies);
  // true when pongs wait.
  bool ReadReplies();
  // Writes the pongs waiting (Client::sendPongs).
  common::Status SendPongs();
  // Whether reading found the chat application gone (Client::Ended).
  bool Ended() const;
  // Logs nothing from now on (Client::Silence).
  void Silence();
  // Closes the connection; the presence is closed afterwards in any case.
  common::Status Close();
  bool IsClosed() const;
  Reception LastReception() const;

 private:
  Client client_;
};

}  // namespace discordrpc

#endif  // MPV_PRESENCE_DISCORDRPC_PRESENCE_H_
