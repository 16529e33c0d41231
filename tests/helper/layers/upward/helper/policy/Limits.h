// A policy header reaching up into the service: the order forbids it.
#pragma once

#include "helper/service/Controller.h"

using namespace oxmere::helper;
