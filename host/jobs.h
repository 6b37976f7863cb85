// Conversions run side by side: each in a child process of its own, its
// console text kept for its parent, its outcome sent back as a number.
#pragma once

#include <cstdint>
#include <string>

// One running job: its process, the file that holds what it wrote, and the
// pipe its outcome comes back through.
struct JobHandle {
  int Pid = -1;
  int Output = -1;
  int Result = -1;
};

// Starts work in a child process. The child writes its console text, plain,
// into the job's own output (not to the terminal), makes a scratch
// directory of its own on first use, and ends after work with its outcome
// sent back. Returns 0 or the host's code when the child cannot be made.
// prepare runs in the child first, before any signal can reach it.
int StartJob(JobHandle& job, void (*prepare)(), std::int32_t (*work)());
// Waits until one of jobs[0..count) ends; returns its index and gives its
// outcome (the host's code of a child that died without one) and its text.
// The job's handle is closed. -1 when none runs.
int WaitForJob(JobHandle* jobs, int count, std::int32_t& outcome, std::string& text);
// From a signal handler too: every job still running is asked to stop
// (as Ctrl-C would) and waited for, so that each clears its own scratch
// directory and its archiver before the program ends.
void StopJobs(JobHandle* jobs, int count);
// How many processors this process may run on.
int ProcessorCount();
