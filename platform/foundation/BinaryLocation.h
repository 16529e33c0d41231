#pragma once

#include <filesystem>

namespace oxmere::platform::foundation {

// The directory of the program or shared object that holds `address` (pass the address
// of a function of the caller's own, so that the answer is the caller's binary, not the
// one this code happens to be linked into). Empty when it cannot be told.
std::filesystem::path directoryOfBinaryHolding(const void* address);

}  // namespace oxmere::platform::foundation
