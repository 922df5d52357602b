// GoogleTest support for tests on the emulated platform: a fixture that checks the platform after
// every case, and boots in forked children for cases that need several boots (module globals are
// zero only in a fresh process).
#pragma once

#include "Platform/Emulator/Emulator.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Emu {

// The closing check of a scenario: no misuse of the platform recorded, and exactly
// ExpectedPoolBlocks pool blocks still allocated (std::nullopt: not checked).
inline void ExpectPlatformClean (std::optional<UINTN> ExpectedPoolBlocks = 0)
{
  for (const std::string &Failure : Failures ()) {
    ADD_FAILURE () << "emulated platform: " << Failure;
  }
  if (ExpectedPoolBlocks.has_value ()) {
    EXPECT_EQ (PoolStats ().Outstanding, *ExpectedPoolBlocks) << "pool blocks still allocated at the end of the case";
  }
}

// Fresh platform before each case, ExpectPlatformClean (ExpectedPoolBlocks) after it.
class EmulatorTest : public ::testing::Test {
protected:
  void SetUp () override { Reset (); }
  void TearDown () override { ExpectPlatformClean (ExpectedPoolBlocks); }

  std::optional<UINTN> ExpectedPoolBlocks = 0;
};

struct CHILD_RESULT {
  bool                   Exited = false;    // ended through exit (status in ExitCode)
  int                    ExitCode = -1;     // 0: Body returned with no new test failure; 1: it failed
  int                    Signal = 0;        // the signal that ended it, if one did
  bool                   TimedOut = false;  // killed after the timeout
  std::string            Output;            // what it wrote to stdout and stderr
  std::vector<VARIABLE>  NonVolatile;       // its non-volatile variables when Body returned
};

inline std::ostream &operator<< (std::ostream &Stream, const CHILD_RESULT &Result)
{
  Stream << (Result.TimedOut ? "timed out" : Result.Exited ? "exit " + std::to_string (Result.ExitCode)
                                                           : "signal " + std::to_string (Result.Signal));
  return Stream << "; output:\n" << Result.Output;
}

namespace TestDetail {

inline int FailedParts ()
{
  const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance ()->current_test_info ();
  if (Info == nullptr) {
    return 0;
  }
  int Failed = 0;
  for (int Index = 0; Index < Info->result ()->total_part_count (); Index++) {
    Failed += Info->result ()->GetTestPartResult (Index).failed () ? 1 : 0;
  }
  return Failed;
}

inline void WriteAll (int Fd, const void *Data, size_t Size)
{
  const char *Bytes = static_cast<const char *> (Data);
  while (Size > 0) {
    ssize_t Done = write (Fd, Bytes, Size);
    if (Done <= 0) {
      return;
    }
    Bytes += Done;
    Size -= static_cast<size_t> (Done);
  }
}

inline void PutNumber (std::string &Out, UINT32 Value) { Out.append (reinterpret_cast<const char *> (&Value), sizeof (Value)); }

inline std::string Serialize (const std::vector<VARIABLE> &List)
{
  std::string Out;
  PutNumber (Out, static_cast<UINT32> (List.size ()));
  for (const VARIABLE &Variable : List) {
    PutNumber (Out, static_cast<UINT32> (Variable.Name.size ()));
    Out.append (reinterpret_cast<const char *> (Variable.Name.data ()), Variable.Name.size () * sizeof (char16_t));
    Out.append (reinterpret_cast<const char *> (&Variable.Guid), sizeof (EFI_GUID));
    PutNumber (Out, Variable.Attributes);
    PutNumber (Out, static_cast<UINT32> (Variable.Data.size ()));
    Out.append (reinterpret_cast<const char *> (Variable.Data.data ()), Variable.Data.size ());
  }
  return Out;
}

inline std::vector<VARIABLE> Deserialize (const std::string &In)
{
  std::vector<VARIABLE> List;
  size_t At = 0;
  auto Take = [&] (void *Out, size_t Size) {
    if (At + Size > In.size ()) {
      return false;
    }
    std::memcpy (Out, In.data () + At, Size);
    At += Size;
    return true;
  };
  UINT32 Count = 0;
  if (!Take (&Count, sizeof (Count))) {
    return List;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    VARIABLE Variable {};
    UINT32 Length = 0, Size = 0;
    if (!Take (&Length, sizeof (Length))) {
      break;
    }
    Variable.Name.resize (Length);
    if (!Take (Variable.Name.data (), Length * sizeof (char16_t)) || !Take (&Variable.Guid, sizeof (EFI_GUID)) ||
        !Take (&Variable.Attributes, sizeof (UINT32)) || !Take (&Size, sizeof (Size))) {
      break;
    }
    Variable.Data.resize (Size);
    if (!Take (Variable.Data.data (), Size)) {
      break;
    }
    List.push_back (std::move (Variable));
  }
  return List;
}

}  // namespace TestDetail

// Runs Body in a forked child and waits for it, at most TimeoutSeconds. The child starts from a
// copy of this process (platform included); nothing it does reaches the parent except the result.
inline CHILD_RESULT RunInChild (const std::function<void ()> &Body, unsigned TimeoutSeconds = 30)
{
  CHILD_RESULT Result;
  int OutPipe[2];
  int DataPipe[2];
  if ((pipe (OutPipe) != 0) || (pipe (DataPipe) != 0)) {
    ADD_FAILURE () << "pipe: " << std::strerror (errno);
    return Result;
  }
  std::fflush (stdout);
  std::fflush (stderr);
  pid_t Child = fork ();
  if (Child < 0) {
    ADD_FAILURE () << "fork: " << std::strerror (errno);
    return Result;
  }
  if (Child == 0) {
    close (OutPipe[0]);
    close (DataPipe[0]);
    dup2 (OutPipe[1], STDOUT_FILENO);
    dup2 (OutPipe[1], STDERR_FILENO);
    close (OutPipe[1]);
    int FailedBefore = TestDetail::FailedParts ();
    Body ();
    for (const std::string &Failure : Failures ()) {
      ADD_FAILURE () << "emulated platform: " << Failure;
    }
    std::vector<VARIABLE> NonVolatile;
    for (VARIABLE &Variable : Variables ()) {
      if ((Variable.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
        NonVolatile.push_back (std::move (Variable));
      }
    }
    std::string Data = TestDetail::Serialize (NonVolatile);
    TestDetail::WriteAll (DataPipe[1], Data.data (), Data.size ());
    std::fflush (stdout);
    std::fflush (stderr);
    _exit ((TestDetail::FailedParts () > FailedBefore) ? 1 : 0);
  }
  close (OutPipe[1]);
  close (DataPipe[1]);
  std::string Data;
  auto Deadline = std::chrono::steady_clock::now () + std::chrono::seconds (TimeoutSeconds);
  pollfd Fds[2] = { { OutPipe[0], POLLIN, 0 }, { DataPipe[0], POLLIN, 0 } };
  int Open = 2;
  while (Open > 0) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds> (Deadline - std::chrono::steady_clock::now ()).count ();
    if (Left <= 0) {
      Result.TimedOut = true;
      kill (Child, SIGKILL);
      break;
    }
    if (poll (Fds, 2, static_cast<int> (Left)) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (pollfd &Fd : Fds) {
      if ((Fd.fd >= 0) && ((Fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
        char Buffer[4096];
        ssize_t Got = read (Fd.fd, Buffer, sizeof (Buffer));
        if (Got <= 0) {
          close (Fd.fd);
          Fd.fd = -1;
          Open--;
        } else {
          (&Fd == &Fds[0] ? Result.Output : Data).append (Buffer, static_cast<size_t> (Got));
        }
      }
    }
  }
  for (pollfd &Fd : Fds) {
    if (Fd.fd >= 0) {
      close (Fd.fd);
    }
  }
  int Status = 0;
  while (waitpid (Child, &Status, 0) < 0) {
    if (errno != EINTR) {
      break;
    }
  }
  if (WIFEXITED (Status)) {
    Result.Exited   = true;
    Result.ExitCode = WEXITSTATUS (Status);
  } else if (WIFSIGNALED (Status)) {
    Result.Signal = WTERMSIG (Status);
  }
  if (!Result.TimedOut) {
    Result.NonVolatile = TestDetail::Deserialize (Data);
  }
  return Result;
}

// One boot of a machine whose non-volatile store holds NonVolatile (the previous boot's): in a
// child, a fresh platform with those variables, then Body (typically Emu::StartModule () and
// checks). Chain boots by passing each result's NonVolatile to the next.
inline CHILD_RESULT Boot (const std::vector<VARIABLE> &NonVolatile, const std::function<void ()> &Body,
                          unsigned TimeoutSeconds = 30)
{
  return RunInChild (
    [&] {
      Reset ();
      for (const VARIABLE &Variable : NonVolatile) {
        PutVariable (Variable.Name.c_str (), Variable.Guid, Variable.Attributes, Variable.Data);
      }
      Body ();
    },
    TimeoutSeconds);
}

}  // namespace Emu
