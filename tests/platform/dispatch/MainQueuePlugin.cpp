// Built twice as loadable modules: each answers the main queue it sees.
#include "platform/dispatch/Queue.h"

using namespace oxmere;

extern "C" __attribute__((visibility("default"))) const void* oxmereTestMainQueue() {
  return platform::dispatch::Scheduler::system().mainQueue().get();
}
