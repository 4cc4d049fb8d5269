// Threads for work that blocks (storing an upload, connecting, a TLS or proxied query) beside the event
// loops, which must never wait. A job never waits for another: without an idle thread a new one is made,
// and idle threads end after a while, as connections' threads always have.
#pragma once

#include <functional>

namespace quillon::platform {

// Runs `job` on a thread of the process's own; false when no thread could be had (the job is dropped).
[[nodiscard]] bool runOnWorker(std::move_only_function<void()> job);

}  // namespace quillon::platform
