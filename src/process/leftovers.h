// What the package does about processes that a child leaves behind: the table of children it
// started (so that nothing else reaps them), and, for commands that ask for it, the search for
// and the end of every descendant still running once the child has ended.
//
// Descendants are found through PR_SET_CHILD_SUBREAPER: once a command has asked for it, this
// process becomes the reaper of every orphan among its descendants, so a descendant that left
// its process group (setsid) is still found, as a child of ours, after its parent has ended.
// Such a descendant belongs to the run whose mark (an environment variable every process of the
// run inherits) it carries. Orphans of other origin are left to run and reaped when they end.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

namespace orvello::process::internal {

// The environment variable that marks the processes of one run.
inline constexpr const char* kRunMarkVariable = "ORVELLO_RUN_MARK";

// Held across starting a child and recording it (RegisterChild), so that the reaper of
// orphans never takes a child of ours before it is recorded.
std::unique_lock<std::mutex> LockChildren();
// REQUIRES: LockChildren held.
void RegisterChild(pid_t pid);
// After the child has been reaped.
void UnregisterChild(pid_t pid);

// Makes this process the reaper of orphaned descendants (once; later calls do nothing).
void BecomeSubreaper();
// A new random mark for a run.
std::string NewRunMark();

// Ends, with SIGKILL, every orphan adopted by this process that carries `mark` or belongs to
// the process group `pgid`, waits for each, and goes on with the orphans those leave behind.
// Blocks until none is left (at most a bounded number of rounds).
void EndLeftovers(pid_t pgid, const std::string& mark);
// Reaps adopted orphans that have ended (never a child of ours that is recorded).
void ReapAdoptedOrphans();

}  // namespace orvello::process::internal
