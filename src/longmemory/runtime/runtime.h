// The memory service as the agent reaches it: agent::LongMemoryRuntime over a longmemory
// Service. Kept apart from the service so that the memory package does not depend on the agent.
//
//   equipment.long_memory = longmemory::runtime::NewLongMemoryRuntime(service);
#pragma once

#include <memory>

#include "agent/long_memory.h"
#include "longmemory/service.h"

namespace orvello::longmemory::runtime {

// Recall and extraction of the service, for every session agent. A null service answers as a
// disabled one: no block, no entries, no error. The service is shared: it lives as long as the
// runtime. Thread safety: thread-safe (as the service).
std::shared_ptr<agent::LongMemoryRuntime> NewLongMemoryRuntime(std::shared_ptr<Service> service);

}  // namespace orvello::longmemory::runtime
