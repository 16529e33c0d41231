#pragma once

#include <optional>
#include <utility>

#include "helper/records/FanControlErrorCode.h"
#include "helper/records/FanControlSnapshot.h"

namespace oxmere::helper {

// The answer to every command. Built only through success and failure, so a success
// never carries an error and a failure always does.
struct FanControlResponse {
  bool succeeded = false;
  FanControlSnapshot snapshot;
  std::optional<FanControlErrorCode> error;

  static FanControlResponse success(FanControlSnapshot snapshot) {
    return {true, std::move(snapshot), std::nullopt};
  }
  static FanControlResponse failure(FanControlErrorCode code,
                                    FanControlSnapshot snapshot = FanControlSnapshot::empty) {
    return {false, std::move(snapshot), code};
  }

  friend bool operator==(const FanControlResponse&, const FanControlResponse&) = default;
};

}  // namespace oxmere::helper
