#pragma once

#include "helper/policy/Limits.h"
