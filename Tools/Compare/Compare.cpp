// TarnelCompare: runs the module through a fixed catalogue of situations on the emulated platform
// and prints one canonical trace of everything observable (Tools/compare.sh diffs the traces of
// two builds). Each situation runs in a child of its own, so the module starts with fresh globals;
// a situation with faults runs again for every allocation and refusable call of its clean run.
//
//   TarnelCompare [-j N] [--list] [PREFIX...]   situations whose names start with a PREFIX (all by default)
#include "Tools/Compare/Catalogue.h"
#include "Tools/Compare/Trace.h"

#include "Platform/Emulator/Emulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <string>

namespace Emu::Compare {
namespace {

// Calls whose failure the module cannot answer (a refused release leaves the resource with the
// platform whatever the caller does): not failed in turn, as in the fault sweep.
const std::set<std::string> mUnanswerable = {
  "FreePool", "CloseEvent", "UninstallMultipleProtocolInterfaces", "UninstallProtocolInterface", "RemovePackageList",
  "UnregisterPointer",
};

constexpr EFI_STATUS FAULT_STATUS = EFI_DEVICE_ERROR;
constexpr int        TIMEOUT_SECONDS = 20;

enum class FAULT { None, Allocation, Call };

struct JOB {
  size_t  Situation;
  FAULT   Fault;
  UINTN   Nth;
};

std::string JobName (const SITUATION &Situation, const JOB &Job)
{
  switch (Job.Fault) {
    case FAULT::Allocation: return Situation.Name + " allocation " + std::to_string (Job.Nth) + " fails";
    case FAULT::Call:       return Situation.Name + " call " + std::to_string (Job.Nth) + " fails";
    default:                return Situation.Name;
  }
}

// The fault of the child's run, kept across the platform resets that an act may make (the fuzz
// harnesses build a fresh platform per input): the counts of the platforms gone are added up, and
// a fault not yet reached is armed again on the fresh platform.
struct PLAN {
  FAULT  Fault = FAULT::None;
  UINTN  Nth = 0;
  bool   Armed = false;      // counting (the act runs)
  UINTN  Calls = 0;          // counted on platforms gone
  UINTN  Allocations = 0;
  UINTN  CallsFrom = 0;      // the current platform's counts when counting began on it
  UINTN  AllocationsFrom = 0;
  bool   Fired = false;
};

PLAN mPlan;

void Arm ()
{
  mPlan.CallsFrom       = RefusableCalls ();
  mPlan.AllocationsFrom = AllocationAttempts ();
  if ((mPlan.Fault == FAULT::Allocation) && !mPlan.Fired) {
    FailAllocation (mPlan.Nth - mPlan.Allocations);
  }
  FailCall (((mPlan.Fault == FAULT::Call) && !mPlan.Fired) ? mPlan.Nth - mPlan.Calls : 0, FAULT_STATUS, mUnanswerable);
}

// Counts and what was failed on the current platform, added to those of the platforms gone.
void Tally ()
{
  UINTN Calls       = RefusableCalls () - mPlan.CallsFrom;
  UINTN Allocations = AllocationAttempts () - mPlan.AllocationsFrom;
  if (mPlan.Fault == FAULT::Call) {
    mPlan.Fired = mPlan.Fired || !FailedCall ().empty ();
    if (!FailedCall ().empty ()) {
      Line ("failed " + FailedCall ());
    }
  } else if (mPlan.Fault == FAULT::Allocation) {
    mPlan.Fired = mPlan.Fired || (mPlan.Allocations + Allocations >= mPlan.Nth);
  }
  mPlan.Calls       += Calls;
  mPlan.Allocations += Allocations;
}

void AtPlatformReset (bool After)
{
  if (!mPlan.Armed) {
    return;
  }
  if (!After) {
    Tally ();
    return;
  }
  HookPlatform ();
  Arm ();
}

// A crash or a failed check of a harness ends the child: what was traced so far still goes out.
int mOutput = -1;

void WriteOut (const std::string &Text)
{
  for (size_t Done = 0; Done < Text.size ();) {
    ssize_t Wrote = write (mOutput, Text.data () + Done, Text.size () - Done);
    if (Wrote <= 0) {
      break;
    }
    Done += (size_t)Wrote;
  }
}

void Crashed (int Signal)
{
  Tracing (false);
  Line ("ended by signal " + std::to_string (Signal));
  WriteOut (Take ());
  _exit (128 + Signal);
}

// In the child: the situation, traced, written to Fd.
[[noreturn]] void RunChild (const SITUATION &Situation, const JOB &Job, int Fd)
{
  mOutput = Fd;
  dup2 (Fd, STDERR_FILENO);   // a harness's own report of a failed check goes with the trace
  for (int Signal : { SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL }) {
    signal (Signal, Crashed);
  }
  Situation.Setup ();
  Take ();
  HookPlatform ();
  ClearStatusCodes ();
  mPlan = { Job.Fault, Job.Nth, true };
  AtReset (AtPlatformReset);
  Arm ();
  Tracing (true);
  Situation.Act ();
  Tracing (false);
  Tally ();
  mPlan.Armed = false;
  // The counts the faults run over (refusable calls: those the sweep fails, without the releases).
  Line ("made allocations=" + std::to_string (mPlan.Allocations) + " calls=" + std::to_string (mPlan.Calls));
  FailCall (0, FAULT_STATUS, mUnanswerable);
  FailAllocation (0);
  Finish ();
  WriteOut (Take ());
  _exit (0);
}

struct RUNNING {
  JOB          Job;
  int          Fd;
  std::string  Output;
  std::chrono::steady_clock::time_point Deadline;
};

// A count the clean run printed.
UINTN Number (const std::string &Text, const char *Key)
{
  size_t At = Text.rfind (Key);
  return (At == std::string::npos) ? 0 : std::strtoull (Text.c_str () + At + std::strlen (Key), nullptr, 10);
}

int Run (const std::vector<SITUATION> &Situations, unsigned Jobs)
{
  std::deque<JOB>                                  Waiting;
  std::map<std::tuple<size_t, int, UINTN>, std::string> Done;
  std::map<pid_t, RUNNING>                         Running;
  for (size_t Index = 0; Index < Situations.size (); Index++) {
    Waiting.push_back ({ Index, FAULT::None, 0 });
  }
  std::fflush (stdout);
  while (!Waiting.empty () || !Running.empty ()) {
    while (!Waiting.empty () && (Running.size () < Jobs)) {
      JOB Job = Waiting.front ();
      Waiting.pop_front ();
      int Pipe[2];
      if (pipe (Pipe) != 0) {
        std::perror ("pipe");
        return 2;
      }
      pid_t Child = fork ();
      if (Child < 0) {
        std::perror ("fork");
        return 2;
      }
      if (Child == 0) {
        close (Pipe[0]);
        RunChild (Situations[Job.Situation], Job, Pipe[1]);
      }
      close (Pipe[1]);
      Running[Child] = { Job, Pipe[0], {}, std::chrono::steady_clock::now () + std::chrono::seconds (TIMEOUT_SECONDS) };
    }
    std::vector<pollfd> Fds;
    std::vector<pid_t>  Pids;
    for (auto &[Pid, Each] : Running) {
      Fds.push_back ({ Each.Fd, POLLIN, 0 });
      Pids.push_back (Pid);
    }
    poll (Fds.data (), Fds.size (), 200);
    for (size_t Index = 0; Index < Fds.size (); Index++) {
      RUNNING &Each  = Running[Pids[Index]];
      bool    Ended  = false;
      if ((Fds[Index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char    Buffer[65536];
        ssize_t Got = read (Each.Fd, Buffer, sizeof (Buffer));
        if (Got > 0) {
          Each.Output.append (Buffer, (size_t)Got);
        } else {
          Ended = true;
        }
      }
      if (!Ended && (std::chrono::steady_clock::now () > Each.Deadline)) {
        kill (Pids[Index], SIGKILL);
        Each.Output += "timed out after " + std::to_string (TIMEOUT_SECONDS) + " s\n";
        Ended = true;
      }
      if (!Ended) {
        continue;
      }
      close (Each.Fd);
      int Status = 0;
      waitpid (Pids[Index], &Status, 0);
      if (WIFSIGNALED (Status)) {
        Each.Output += "killed by signal " + std::to_string (WTERMSIG (Status)) + "\n";
      } else if (WIFEXITED (Status) && (WEXITSTATUS (Status) != 0) && (WEXITSTATUS (Status) < 128)) {
        Each.Output += "exit " + std::to_string (WEXITSTATUS (Status)) + "\n";
      }
      const JOB &Job = Each.Job;
      if ((Job.Fault == FAULT::None) && Situations[Job.Situation].Faults) {
        UINTN Allocations = Number (Each.Output, "made allocations=");
        UINTN Calls       = Number (Each.Output, " calls=");
        for (UINTN Nth = 1; Nth <= Allocations; Nth++) {
          Waiting.push_front ({ Job.Situation, FAULT::Allocation, Nth });
        }
        for (UINTN Nth = 1; Nth <= Calls; Nth++) {
          Waiting.push_front ({ Job.Situation, FAULT::Call, Nth });
        }
      }
      Done[{ Job.Situation, (int)Job.Fault, Job.Nth }] = "== " + JobName (Situations[Job.Situation], Job) + "\n" + Each.Output;
      Running.erase (Pids[Index]);
    }
  }
  for (const auto &[Key, Text] : Done) {
    std::fwrite (Text.data (), 1, Text.size (), stdout);
  }
  std::fprintf (stderr, "%zu situations, %zu runs\n", Situations.size (), Done.size ());
  return 0;
}

}  // namespace

std::vector<SITUATION> Catalogue ()
{
  std::vector<SITUATION> All;
  AddStartUps (All);
  AddHandlers (All);
  AddDirect (All);
  AddBase (All);
  AddCorpus (All);
  return All;
}

}  // namespace Emu::Compare

int main (int Argc, char **Argv)
{
  unsigned Jobs = 4;
  bool     List = false;
  std::vector<std::string> Prefixes;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Argument = Argv[Index];
    if ((Argument == "-j") && (Index + 1 < Argc)) {
      Jobs = (unsigned)std::max (1, std::atoi (Argv[++Index]));
    } else if (Argument == "--list") {
      List = true;
    } else if (Argument.rfind ("-", 0) == 0) {
      std::fprintf (stderr, "usage: %s [-j N] [--list] [PREFIX...]\n", Argv[0]);
      return 2;
    } else {
      Prefixes.push_back (Argument);
    }
  }
  // Read the symbol table once, before the children fork.
  Emu::KeepCallSites (false);
  std::vector<Emu::Compare::SITUATION> Chosen;
  for (Emu::Compare::SITUATION &Situation : Emu::Compare::Catalogue ()) {
    bool Wanted = Prefixes.empty ();
    for (const std::string &Prefix : Prefixes) {
      Wanted = Wanted || (Situation.Name.rfind (Prefix, 0) == 0);
    }
    if (Wanted) {
      Chosen.push_back (std::move (Situation));
    }
  }
  if (List) {
    for (const Emu::Compare::SITUATION &Situation : Chosen) {
      std::printf ("%s%s\n", Situation.Name.c_str (), Situation.Faults ? " (with faults)" : "");
    }
    return 0;
  }
  return Emu::Compare::Run (Chosen, Jobs);
}
