#pragma once
// The owned descriptor lives in platform/foundation; the ipc sources still name it here.
#include "platform/foundation/UniqueFd.h"
namespace platform::ipc { using foundation::UniqueFd; }
