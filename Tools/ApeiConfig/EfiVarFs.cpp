#include "Tools/ApeiConfig/EfiVarFs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ApeiConfig {

namespace {

constexpr long EFIVARFS_MAGIC = 0xde5e81e4;

std::string Why (int Error) { return std::strerror (Error); }

// Whether the directory of Path is efivarfs.
bool OnEfiVarFs (const std::string &Path)
{
  std::string   Directory = Path.substr (0, Path.rfind ('/') + 1);
  struct statfs FileSystem;
  return (statfs (Directory.empty () ? "." : Directory.c_str (), &FileSystem) == 0) && (FileSystem.f_type == EFIVARFS_MAGIC);
}

// What a failed open or flag change says: without root the files cannot be changed.
TOOL_STATUS FailOn (const std::string &Path, const std::string &What, int Error)
{
  if ((Error == EACCES) || (Error == EPERM)) {
    return Fail ("not permitted to change " + Path + " (" + Why (Error) + "): run as root");
  }
  return Fail ("cannot " + What + " " + Path + ": " + Why (Error));
}

struct FILE_DESCRIPTOR {
  int Fd;
  explicit FILE_DESCRIPTOR (int Opened) : Fd (Opened) {}
  ~FILE_DESCRIPTOR () { if (Fd >= 0) { close (Fd); } }
  FILE_DESCRIPTOR (const FILE_DESCRIPTOR &) = delete;
  FILE_DESCRIPTOR &operator= (const FILE_DESCRIPTOR &) = delete;
};

// Sets the immutable flag back on an open file whose flag Clear took away.
struct IMMUTABLE_AGAIN {
  int  Fd = -1;
  int  Flags = 0;
  bool Armed = false;
  ~IMMUTABLE_AGAIN () { if (Armed) { ioctl (Fd, FS_IOC_SETFLAGS, &Flags); } }

  // Clears the flag of an open file for as long as this lives; a file system without flags, or a
  // file without it, needs nothing.
  TOOL_STATUS Clear (int File, const std::string &Path)
  {
    if ((ioctl (File, FS_IOC_GETFLAGS, &Flags) != 0) || ((Flags & FS_IMMUTABLE_FL) == 0)) {
      return Success ();
    }
    int Without = Flags & ~FS_IMMUTABLE_FL;
    if (ioctl (File, FS_IOC_SETFLAGS, &Without) != 0) {
      return FailOn (Path, "clear the immutable flag of", errno);
    }
    Fd    = File;
    Armed = true;
    return Success ();
  }
};

}  // namespace

TOOL_STATUS CheckEfiVarFs (const std::string &Root)
{
  struct stat Info;
  bool System = (Root == EFIVARFS_ROOT);
  if (System && (stat ("/sys/firmware/efi", &Info) != 0)) {
    return Fail ("no efivarfs: this system was not started through UEFI (no /sys/firmware/efi)");
  }
  if ((stat (Root.c_str (), &Info) != 0) || !S_ISDIR (Info.st_mode)) {
    return Fail ("no efivarfs at " + Root + ": no such directory");
  }
  struct statfs FileSystem;
  if (System && ((statfs (Root.c_str (), &FileSystem) != 0) || (FileSystem.f_type != EFIVARFS_MAGIC))) {
    return Fail ("no efivarfs at " + Root + ": not mounted (mount -t efivarfs efivarfs " + Root + ")");
  }
  return Success ();
}

std::string GuidText (const uint8_t (&Guid)[16])
{
  // Data1, Data2 and Data3 are little-endian in memory; Data4 is bytes.
  static const int Order[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
  std::string Text;
  for (int Index = 0; Index < 16; Index++) {
    char Hex[4];
    std::snprintf (Hex, sizeof (Hex), "%02x", Guid[Order[Index]]);
    Text += ((Index == 4) || (Index == 6) || (Index == 8) || (Index == 10)) ? "-" + std::string (Hex) : std::string (Hex);
  }
  return Text;
}

std::string VariableFilePath (const std::string &Root, const std::string &Name, const uint8_t (&Guid)[16])
{
  return Root + "/" + Name + "-" + GuidText (Guid);
}

TOOL_STATUS ReadVariableFile (const std::string &Path, std::optional<VARIABLE_FILE> &Variable)
{
  FILE_DESCRIPTOR File (open (Path.c_str (), O_RDONLY | O_CLOEXEC));
  if (File.Fd < 0) {
    if (errno == ENOENT) {
      Variable.reset ();
      return Success ();
    }
    return Fail ("cannot read " + Path + ": " + Why (errno));
  }
  std::vector<uint8_t> Bytes;
  uint8_t Buffer[4096];
  for (;;) {
    ssize_t Got = read (File.Fd, Buffer, sizeof (Buffer));
    if ((Got < 0) && (errno == EINTR)) {
      continue;
    }
    if (Got < 0) {
      return Fail ("cannot read " + Path + ": " + Why (errno));
    }
    if (Got == 0) {
      break;
    }
    Bytes.insert (Bytes.end (), Buffer, Buffer + Got);
  }
  if (Bytes.size () < 4) {
    return Fail ("cannot read " + Path + ": " + std::to_string (Bytes.size ()) + " bytes, no attributes");
  }
  Variable = VARIABLE_FILE{ (uint32_t)(Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16) | ((uint32_t)Bytes[3] << 24)),
                            std::vector<uint8_t> (Bytes.begin () + 4, Bytes.end ()) };
  return Success ();
}

TOOL_STATUS WriteVariableFile (const std::string &Path, uint32_t Attributes, const std::vector<uint8_t> &Data)
{
  std::vector<uint8_t> Bytes = { (uint8_t)Attributes, (uint8_t)(Attributes >> 8), (uint8_t)(Attributes >> 16),
                                 (uint8_t)(Attributes >> 24) };
  Bytes.insert (Bytes.end (), Data.begin (), Data.end ());

  // An existing file is opened read-only first: the flag can only be changed through an open
  // file, and an immutable one cannot be opened for writing.
  FILE_DESCRIPTOR Existing (open (Path.c_str (), O_RDONLY | O_CLOEXEC));
  if ((Existing.Fd < 0) && (errno != ENOENT)) {
    return FailOn (Path, "open", errno);
  }
  IMMUTABLE_AGAIN Immutable;
  if (Existing.Fd >= 0) {
    if (TOOL_STATUS Status = Immutable.Clear (Existing.Fd, Path); Status.Failed ()) {
      return Status;
    }
  }
  // A plain directory (tests) keeps nothing of a longer old file; efivarfs replaces the variable.
  int Truncate = OnEfiVarFs (Path) ? 0 : O_TRUNC;
  FILE_DESCRIPTOR File (open (Path.c_str (), O_WRONLY | O_CREAT | O_CLOEXEC | Truncate, 0644));
  if (File.Fd < 0) {
    return FailOn (Path, "open", errno);
  }
  // efivarfs hands each write() to SetVariable whole: attributes and data must go in one.
  ssize_t Written = write (File.Fd, Bytes.data (), Bytes.size ());
  if (Written < 0) {
    return Fail ("the firmware refused the write of " + Path + ": " + Why (errno));
  }
  if ((size_t)Written != Bytes.size ()) {
    return Fail ("the write of " + Path + " took " + std::to_string (Written) + " of " + std::to_string (Bytes.size ()) + " bytes");
  }
  return Success ();
}

TOOL_STATUS DeleteVariableFile (const std::string &Path)
{
  FILE_DESCRIPTOR Existing (open (Path.c_str (), O_RDONLY | O_CLOEXEC));
  if (Existing.Fd < 0) {
    return (errno == ENOENT) ? Fail ("no such variable: " + Path) : FailOn (Path, "open", errno);
  }
  IMMUTABLE_AGAIN Immutable;
  if (TOOL_STATUS Status = Immutable.Clear (Existing.Fd, Path); Status.Failed ()) {
    return Status;
  }
  if (unlink (Path.c_str ()) != 0) {
    return FailOn (Path, "delete", errno);
  }
  Immutable.Armed = false;   // the file is gone
  return Success ();
}

bool IsImmutable (const std::string &Path)
{
  FILE_DESCRIPTOR File (open (Path.c_str (), O_RDONLY | O_CLOEXEC));
  int Flags = 0;
  return (File.Fd >= 0) && (ioctl (File.Fd, FS_IOC_GETFLAGS, &Flags) == 0) && ((Flags & FS_IMMUTABLE_FL) != 0);
}

}  // namespace ApeiConfig
