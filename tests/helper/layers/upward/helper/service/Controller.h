#pragma once

#include "helper/policy/Limits.h"

using namespace oxmere::helper;
