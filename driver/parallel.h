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

// For a run over a tree: the jobs of one folder go on while the next
// folders are scanned. The folder lock set that the archives queued from
// now on convert under (0: none of this module's); it is given up by
// EndFolderSet's order once the last of its jobs has ended.
extern int QueueFolderSet;
// Starts every queued conversion, waiting for running ones only as long as
// no job is free, and returns with the last ones running.
void StartQueuedConversions();
// No more archives are queued under set: its locks go as soon as none of
// its jobs runs.
void EndFolderSet(int set);

// From a signal handler: every running job is stopped and waited for.
void StopAllJobs();
