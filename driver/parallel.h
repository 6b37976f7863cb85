// -jN: the archives of a folder converted side by side, each in a job of its
// own, each line shown whole when its job ends.
#pragma once

#include <string>

// The most jobs that run at once, whatever -j asks for.
constexpr int kMaxJobs = 256;

// Takes up the archive the scan stands on (SourceEntry in SearchDir, path)
// for a job; RunQueuedConversions runs them.
void QueueConversion(const std::string& path);
// Runs every queued conversion, up to JobLimit at once, and returns when all
// have ended. Two whose new archives would take one name never run at once.
// A job's line shows whole when it ends; what its archivers and its checks
// wrote is shown with it only when it failed. On a terminal the frame's
// bottom row tells how many run and how many wait.
void RunQueuedConversions();
// From a signal handler: every running job is stopped and waited for.
void StopAllJobs();
