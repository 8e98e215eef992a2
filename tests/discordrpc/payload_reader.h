#ifndef MPV_PRESENCE_TESTS_DISCORDRPC_PAYLOAD_READER_H_
#define MPV_PRESENCE_TESTS_DISCORDRPC_PAYLOAD_READER_H_

#include <string_view>

#include "common/error.h"
#include "discordrpc/payloads/payloads.h"

// Reads back what the presence link writes, so tests can check payloads
// member by member.
namespace discordrpc::payloads {

// Reads a handshake payload. Errors name what is missing or of the wrong kind.
common::Result<Handshake> ParseHandshake(std::string_view json);

// Reads a command payload. Members that are absent take their empty values;
// a member of the wrong kind is an error.
common::Result<Activity> ParseActivity(std::string_view json);

}  // namespace discordrpc::payloads

#endif  // MPV_PRESENCE_TESTS_DISCORDRPC_PAYLOAD_READER_H_
