// The efivarfs side on a plain directory: the file holds the attributes and then the data, an
// immutable file is written and left immutable, and the refusals say what is missing.
#include <gtest/gtest.h>

#include "Tools/ApeiConfig/EfiVarFs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace ApeiConfig;

namespace {

constexpr uint8_t APEI_GUID[16] = { 0x77, 0x3d, 0x8a, 0x5d, 0xc5, 0x98, 0x48, 0x45, 0xb1, 0x68, 0xe5, 0x16, 0xf9, 0x36, 0xc3, 0x10 };

std::vector<uint8_t> Load (const std::string &Path)
{
  std::ifstream File (Path, std::ios::binary);
  return std::vector<uint8_t> (std::istreambuf_iterator<char> (File), std::istreambuf_iterator<char> ());
}

// Sets or clears the immutable flag; false where the file system or the caller cannot.
bool MakeImmutable (const std::string &Path, bool Immutable)
{
  int Fd    = open (Path.c_str (), O_RDONLY);
  int Flags = 0;
  bool Done = (Fd >= 0) && (ioctl (Fd, FS_IOC_GETFLAGS, &Flags) == 0);
  Flags     = Immutable ? (Flags | FS_IMMUTABLE_FL) : (Flags & ~FS_IMMUTABLE_FL);
  Done      = Done && (ioctl (Fd, FS_IOC_SETFLAGS, &Flags) == 0);
  if (Fd >= 0) {
    close (Fd);
  }
  return Done;
}

class EfiVarFsDirectory : public ::testing::Test {
protected:
  std::filesystem::path Root;
  std::string           File;

  void SetUp () override
  {
    Root = std::filesystem::temp_directory_path () / ("apeiconfig-efivarfs-" + std::to_string (getpid ()));
    std::filesystem::create_directories (Root);
    File = VariableFilePath (Root.string (), "ApeiConfig", APEI_GUID);
  }
  void TearDown () override
  {
    MakeImmutable (File, false);
    std::filesystem::remove_all (Root);
  }
};

}  // namespace

TEST_F (EfiVarFsDirectory, FileIsNamedAsLinuxNamesTheVariable)
{
  EXPECT_EQ (File, Root.string () + "/ApeiConfig-5d8a3d77-98c5-4548-b168-e516f936c310");
}

TEST_F (EfiVarFsDirectory, WritesAttributesAndDataAndReadsThemBack)
{
  ASSERT_FALSE (WriteVariableFile (File, 7, { 0x00, 0x20, 0x00, 0x02, 0x01 }).Failed ());
  EXPECT_EQ (Load (File), std::vector<uint8_t> ({ 0x07, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x02, 0x01 }));
  // A shorter record leaves nothing of the longer one behind.
  ASSERT_FALSE (WriteVariableFile (File, 0x80000007, { 0x01 }).Failed ());
  EXPECT_EQ (Load (File), std::vector<uint8_t> ({ 0x07, 0x00, 0x00, 0x80, 0x01 }));
  std::optional<VARIABLE_FILE> Variable;
  ASSERT_FALSE (ReadVariableFile (File, Variable).Failed ());
  ASSERT_TRUE (Variable.has_value ());
  EXPECT_EQ (Variable->Attributes, 0x80000007u);
  EXPECT_EQ (Variable->Data, std::vector<uint8_t> ({ 0x01 }));

  // No file is no variable; a file shorter than the attributes cannot be one.
  std::filesystem::remove (File);
  ASSERT_FALSE (ReadVariableFile (File, Variable).Failed ());
  EXPECT_FALSE (Variable.has_value ());
  std::ofstream (File) << "ab";
  EXPECT_EQ (ReadVariableFile (File, Variable).Why, "cannot read " + File + ": 2 bytes, no attributes");
}

// efivarfs makes every variable file immutable: the write clears the flag through a read-only
// descriptor and sets it back, and so the file is immutable again afterwards.
TEST_F (EfiVarFsDirectory, ImmutableFileIsWrittenAndLeftImmutable)
{
  ASSERT_FALSE (WriteVariableFile (File, 7, { 0x01, 0x00, 0x00, 0x00, 0x00 }).Failed ());
  if (!MakeImmutable (File, true)) {
    GTEST_SKIP () << "no immutable flag here (needs root and a file system with flags)";
  }
  ASSERT_LT (open (File.c_str (), O_WRONLY), 0) << "the flag does not keep writers out";
  EXPECT_TRUE (IsImmutable (File));
  ASSERT_FALSE (WriteVariableFile (File, 7, { 0x00, 0x00, 0x00, 0x03, 0x00 }).Failed ());
  EXPECT_EQ (Load (File), std::vector<uint8_t> ({ 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00 }));
  EXPECT_TRUE (IsImmutable (File));

  TOOL_STATUS Status = DeleteVariableFile (File);
  EXPECT_FALSE (Status.Failed ()) << Status.Why;
  EXPECT_FALSE (std::filesystem::exists (File));
  EXPECT_EQ (DeleteVariableFile (File).Why, "no such variable: " + File);
}

// Without root the variable files cannot be changed: the command says so, and the file stays.
TEST_F (EfiVarFsDirectory, ChangeWithoutRootIsRefusedSayingSo)
{
  if (geteuid () != 0) {
    GTEST_SKIP () << "needs root to try as another user";
  }
  ASSERT_FALSE (WriteVariableFile (File, 7, { 0x01, 0x00, 0x00, 0x00, 0x00 }).Failed ());
  std::vector<uint8_t> Before = Load (File);
  int Pipe[2];
  ASSERT_EQ (pipe (Pipe), 0);
  pid_t Child = fork ();
  if (Child == 0) {
    close (Pipe[0]);
    std::string Why;
    if (setresgid (65534, 65534, 65534) != 0 || setresuid (65534, 65534, 65534) != 0) {
      Why = "setresuid failed";
    } else {
      Why = WriteVariableFile (File, 7, { 0x00, 0x00, 0x00, 0x00, 0x00 }).Why + "\n" + DeleteVariableFile (File).Why;
    }
    (void)!write (Pipe[1], Why.data (), Why.size ());
    _exit (0);
  }
  close (Pipe[1]);
  std::string Got;
  char        Buffer[512];
  for (ssize_t Count; (Count = read (Pipe[0], Buffer, sizeof (Buffer))) > 0;) {
    Got.append (Buffer, (size_t)Count);
  }
  close (Pipe[0]);
  waitpid (Child, nullptr, 0);
  EXPECT_EQ (Got, "not permitted to change " + File + " (Permission denied): run as root\n" +
                  "not permitted to change " + File + " (Permission denied): run as root");
  EXPECT_EQ (Load (File), Before);
}

TEST_F (EfiVarFsDirectory, RootMustBeADirectory)
{
  EXPECT_FALSE (CheckEfiVarFs (Root.string ()).Failed ());
  EXPECT_EQ (CheckEfiVarFs ((Root / "none").string ()).Why, "no efivarfs at " + (Root / "none").string () + ": no such directory");
  std::ofstream (Root / "file") << "x";
  EXPECT_EQ (CheckEfiVarFs ((Root / "file").string ()).Why, "no efivarfs at " + (Root / "file").string () + ": no such directory");
}
