// Jobs as child processes on Linux: fork, an anonymous file for the child's
// text, a pipe for its outcome.
#include "host/jobs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "host/console.h"
#include "host/directories.h"
#include "host/error_codes.h"
#include "host/signals.h"


int StartJob(JobHandle& job, void (*prepare)(), std::int32_t (*work)()) {
  job = JobHandle();
  int output = memfd_create("konvat2-job", MFD_CLOEXEC);
  if (output < 0) return HostCode(errno);
  int result[2];
  if (pipe2(result, O_CLOEXEC) != 0) {
    int error = errno;
    close(output);
    return HostCode(error);
  }
  FlushConsole();
  // Held back while the job's handle is half made, so that the handler's
  // StopJobs always sees every job that runs, and no other.
  HoldEndingSignals();
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    ReleaseEndingSignals();
    close(output);
    close(result[0]);
    close(result[1]);
    return HostCode(error);
  }
  if (pid == 0) {
    dup2(output, STDOUT_FILENO);
    close(result[0]);
    OpenConsole();  // plain now: its output is no terminal
    ForgetParentScratchDir();
    prepare();
    ReleaseEndingSignals();
    std::int32_t outcome = work();
    CloseConsole();
    RemoveScratchDir();
    (void)!write(result[1], &outcome, sizeof outcome);
    _exit(0);
  }
  close(result[1]);
  job.Pid = pid;
  job.Output = output;
  job.Result = result[0];
  ReleaseEndingSignals();
  return 0;
}

int WaitForJob(JobHandle* jobs, int count, std::int32_t& outcome, std::string& text) {
  text.clear();
  outcome = 0;
  bool any = false;
  for (int i = 0; i < count; ++i) any = any || jobs[i].Pid > 0;
  if (!any) return -1;
  for (;;) {
    // Waited for without taking it, so that a signal meanwhile still finds
    // the job to stop; it is taken with the signals held back.
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    HoldEndingSignals();
    int status = 0;
    pid_t pid = waitpid(info.si_pid, &status, 0);
    int index = -1;
    for (int i = 0; i < count && pid > 0; ++i) {
      if (jobs[i].Pid == pid) {
        index = i;
        jobs[i].Pid = -1;
      }
    }
    ReleaseEndingSignals();
    if (index < 0) continue;  // not one of the jobs
    JobHandle& job = jobs[index];
    std::int32_t sent = 0;
    ssize_t got = read(job.Result, &sent, sizeof sent);
    if (got == static_cast<ssize_t>(sizeof sent)) {
      outcome = sent;
    } else {
      // Ended without a word: a signal, or a fault of its own.
      outcome = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      if (outcome == 0) outcome = 1;
    }
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      ssize_t n = pread(job.Output, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    close(job.Output);
    close(job.Result);
    job = JobHandle();
    return index;
  }
}

void StopJobs(JobHandle* jobs, int count) {
  int saved = errno;
  for (int i = 0; i < count; ++i) {
    if (jobs[i].Pid > 0) kill(jobs[i].Pid, SIGTERM);
  }
  for (int i = 0; i < count; ++i) {
    if (jobs[i].Pid <= 0) continue;
    while (waitpid(jobs[i].Pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    jobs[i].Pid = -1;
  }
  errno = saved;
}

int ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}
