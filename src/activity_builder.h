#ifndef MPV_PRESENCE_ACTIVITY_BUILDER_H_
#define MPV_PRESENCE_ACTIVITY_BUILDER_H_

#include <optional>

#include "common/error.h"
#include "discordrpc/activity.h"

namespace mpvrpc {
class Properties;
}

namespace bridge {

struct ActivityResult {
  discordrpc::Activity activity;
  // The error of the cycle's last player query, if it failed.
  std::optional<common::Error> error;
};

// Asks the player, property by property, what it is doing and composes the
// activity record from the answers.
ActivityResult getActivity(mpvrpc::Properties& player);

}  // namespace bridge

#endif  // MPV_PRESENCE_ACTIVITY_BUILDER_H_
