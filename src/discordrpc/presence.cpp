/*
 * Builds SET_ACTIVITY payloads from activities and hands them, like every other call, to one
 * Client that holds the connection. Nothing is locked or remembered here, so calls from several
 * threads rely on the Client alone. A connection returned by Connect is not in use until it is
 * passed to Adopt.
 */
#include "discordrpc/presence.h"

#include <utility>

#include "discordrpc/utils.h"

namespace discordrpc {
namespace {

// The SET_ACTIVITY payload that shows `activity`.
payloads::Activity ShowPayload(const Activity& activity) {
  payloads::Activity payload = newActivityPayload();
  // Texts are fitted in this step: a one-unit State such as "A" leaves as "A ". Setting
  // Args.Activity is all that sets this payload apart from the one that clears.
  payload.Args.Activity = mapActivityMainPayload(activity);
  return payload;
}

}  // namespace

Presence::Presence(std::string client_id, pipe::Dialer dial, std::optional<pipe::SearchRoots> roots)
    : client_(std::move(client_id), std::move(dial), std::move(roots)) {}

Presence::~Presence() = default;

common::Result<Client::Pending> Presence::Connect() { return client_.Connect(); }

void Presence::Adopt(Client::Pending conn) { client_.Adopt(std::move(conn)); }

std::vector<pipe::FoundSocket> Presence::Look() { return client_.Look(); }

std::vector<pipe::WatchedFolder> Presence::WatchFolders() { return client_.WatchFolders(); }

std::vector<std::string> Presence::GlanceFolders() { return client_.GlanceFolders(); }

common::Status Presence::Update(const Activity& activity) {
  return client_.send(Opcode::kFrame, ShowPayload(activity));
}

// Args.Activity stays unset, and its absence is what clears the card.
common::Status Presence::Clear() { return client_.send(Opcode::kFrame, newActivityPayload()); }

common::Result<SendOutcome> Presence::TryUpdate(const Activity& activity) {
  // Each call draws a new nonce, so trying again makes a different frame, not the rest of one
  // already begun.
  return client_.trySend(Opcode::kFrame, ShowPayload(activity));
}

common::Status Presence::FinishUpdate() { return client_.finishSend(); }

common::Result<SendOutcome> Presence::TryClear() {
  return client_.trySend(Opcode::kFrame, newActivityPayload());
}

bool Presence::ReadReplies() { return client_.readReplies(); }

common::Status Presence::SendPongs() { return client_.sendPongs(); }

bool Presence::Ended() const { return client_.Ended(); }

void Presence::Silence() { client_.Silence(); }

common::Status Presence::Close() { return client_.Close(); }

bool Presence::IsClosed() const { return client_.IsClosed(); }

Reception Presence::LastReception() const { return client_.LastReception(); }

}  // namespace discordrpc
