// Costs of the dispatch layer that the watchdog, the debounce and the framework
// round trips pay: a hop onto a queue, a round trip between two queues, and a
// whole cooling session on virtual time.

#include <benchmark/benchmark.h>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;

using namespace std::chrono_literals;

using namespace platform::dispatch;

// Times three uses of the dispatch layer: 1000 blocks sent to one queue, a block that waits on a
// reply from a second queue, and a timer driven by a virtual clock. Groups tell the first two when
// the work is finished, each enter coming before its async so that a wait cannot return ahead of a
// pending block.
static void BM_AsyncThroughput(benchmark::State& state) {
  auto queue = Queue::create("com.oxmere.bench.async");
  for (auto _ : state) {
    auto done = Group::create();
    for (int i = 0; i < 1000; ++i) {
      done->enter();
      queue->async([done] { done->leave(); });
    }
    benchmark::DoNotOptimize(done->wait(60s));
  }
  // Matches the inner loop's count, so the reported rate is per block, not per batch.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AsyncThroughput)->Unit(benchmark::kMicrosecond);

static void BM_ReplyRoundTrip(benchmark::State& state) {
  auto caller = Queue::create("com.oxmere.bench.caller");
  auto callbacks = Queue::create("com.oxmere.bench.callbacks");
  for (auto _ : state) {
    auto finished = Group::create();
    finished->enter();
    caller->async([&] {
      auto reply = Group::create();
      reply->enter();
      // Captured by value, since this block may still run after the 3 s wait has given up and the
      // caller's block has returned.
      callbacks->async([reply] { reply->leave(); });
      benchmark::DoNotOptimize(reply->wait(3s));
      finished->leave();
    });
    finished->wait(60s);
  }
}
BENCHMARK(BM_ReplyRoundTrip)->Unit(benchmark::kMicrosecond);

static void BM_VirtualCoolingSession(benchmark::State& state) {
  for (auto _ : state) {
    // Built inside the loop, so setup and teardown are timed too; declared first, it outlives the
    // queue and timer.
    VirtualScheduler scheduler;
    auto queue = scheduler.makeQueue("com.oxmere.bench.controller");
    auto timer = TimerSource::create(queue);
    int ticks = 0;
    timer->schedule(1s, 1s, 0.1s);
    timer->setEventHandler([&] { ++ticks; });
    timer->resume();
    scheduler.advance(900s);
    timer->cancel();
    benchmark::DoNotOptimize(ticks);
  }
}
BENCHMARK(BM_VirtualCoolingSession)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
