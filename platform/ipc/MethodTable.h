#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace oxmere::platform::ipc {

// The methods a service offers, numbered from 0 in protocol order, and which of them
// carry a data argument. The platform layer knows nothing else about them; the
// service that owns the protocol builds the table.
class MethodTable {
 public:
  // takesData[i] tells whether method i carries data; at most 256 methods.
  explicit MethodTable(std::vector<bool> takesData) : takesData_(std::move(takesData)) {
    if (takesData_.empty() || takesData_.size() > 256)
      throw std::invalid_argument("a method table holds 1 to 256 methods");
  }

  std::size_t count() const { return takesData_.size(); }
  bool contains(std::uint8_t method) const { return method < takesData_.size(); }
  // False for unknown methods.
  bool takesData(std::uint8_t method) const { return contains(method) && takesData_[method]; }

 private:
  std::vector<bool> takesData_;
};

}  // namespace oxmere::platform::ipc
