// The cache's background threads; the helper itself lives in platform/sync.
#pragma once

#include "platform/sync/worker_threads.h"

namespace brenvix::cache {

using WorkerThreads = sync::WorkerThreads;

}  // namespace brenvix::cache
