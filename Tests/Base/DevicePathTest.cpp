// Device path sizes over plain byte buffers, malformed paths included.
#include <gtest/gtest.h>

#include <vector>

#include <Library/DevicePathLib.h>

namespace {

// A node: type, subtype, declared length, and enough payload bytes to fill that length (or the
// payload given, for lengths that lie).
void AddNode (std::vector<UINT8> &Path, UINT8 Type, UINT8 SubType, UINT16 Length, UINTN Payload)
{
  Path.push_back (Type);
  Path.push_back (SubType);
  // The length is stored low byte first, so 0x0123 becomes 23 01. It is never checked against
  // Payload, which lets a test declare one size and supply another.
  Path.push_back ((UINT8)Length);
  Path.push_back ((UINT8)(Length >> 8));
  Path.insert (Path.end (), Payload, 0x5A);
}

// The default subtype closes the whole path; passing the instance subtype gives a separator
// between instances instead. Either way the node is a bare 4-byte header.
void AddEnd (std::vector<UINT8> &Path, UINT8 SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE)
{
  AddNode (Path, END_DEVICE_PATH_TYPE, SubType, 4, 0);
}

// The result points into the vector's own storage, so take it only after the last node is added:
// growing the vector may move the bytes.
const EFI_DEVICE_PATH_PROTOCOL *AsPath (const std::vector<UINT8> &Bytes)
{
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data ());
}

TEST (DevicePath, NodeAccessors)
{
  std::vector<UINT8> Path;
  // The declared length includes the header: 4 + 16 = 20.
  AddNode (Path, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 16);
  AddEnd (Path);
  const EFI_DEVICE_PATH_PROTOCOL *Node = AsPath (Path);
  EXPECT_EQ (DevicePathType (Node), HARDWARE_DEVICE_PATH);
  EXPECT_EQ (DevicePathSubType (Node), HW_VENDOR_DP);
  EXPECT_EQ (DevicePathNodeLength (Node), 20u);
  EXPECT_FALSE (IsDevicePathEndType (Node));
  const EFI_DEVICE_PATH_PROTOCOL *End = NextDevicePathNode (Node);
  EXPECT_EQ (reinterpret_cast<const UINT8 *>(End), Path.data () + 20);
  EXPECT_TRUE (IsDevicePathEnd (End));
  EXPECT_FALSE (IsDevicePathEndInstance (End));

  // The non-zero fill means the checks below pass only if the header bytes were really written.
  UINT8 Built[4] = { 0xEE, 0xEE, 0xEE, 0xEE };
  SetDevicePathEndNode (Built);
  EXPECT_TRUE (IsDevicePathEnd (Built));
  EXPECT_EQ (DevicePathNodeLength (Built), 4u);
  EXPECT_EQ (SetDevicePathNodeLength (Built, 0x0123), 0x0123);
  EXPECT_EQ (Built[2], 0x23);
  EXPECT_EQ (Built[3], 0x01);
}

TEST (DevicePath, SizeStopsAtTheEndNodeAndRefusesShortNodes)
{
  struct CASE {
    const char          *Name;
    std::vector<UINT8>  Bytes;
    // Expected size in bytes, end node included; 0 marks a malformed path, and the loop below
    // derives the expected validity from it.
    UINTN               Size;
  };
  std::vector<CASE> Cases;
  {
    CASE Case{ "vendor node and end", {}, 24 };
    AddNode (Case.Bytes, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 16);
    AddEnd (Case.Bytes);
    AddNode (Case.Bytes, 0x01, 0x01, 0, 0);  // past the end: never read
    Cases.push_back (Case);
  }
  {
    CASE Case{ "end node alone", {}, 4 };
    AddEnd (Case.Bytes);
    Cases.push_back (Case);
  }
  {
    CASE Case{ "two instances", {}, 4 + 6 + 4 + 5 + 4 };
    AddNode (Case.Bytes, 0x01, 0x01, 6, 2);
    // An instance end does not stop the walk: its 4 bytes count and the next instance follows,
    // giving 6 + 4 + 5 + 4 = 19.
    AddEnd (Case.Bytes, END_INSTANCE_DEVICE_PATH_SUBTYPE);
    AddNode (Case.Bytes, 0x04, 0x06, 5, 1);
    AddEnd (Case.Bytes);
    Case.Size = 6 + 4 + 5 + 4;
    Cases.push_back (Case);
  }
  // A length below the 4-byte header is malformed, and 0 would keep a walk on the same node
  // forever. The sound 20-byte node in front shows that one bad node makes the whole result 0, not
  // a partial size.
  for (UINT16 Short = 0; Short < 4; Short++) {
    CASE Case{ "a node shorter than its header", {}, 0 };
    AddNode (Case.Bytes, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 16);
    AddNode (Case.Bytes, 0x01, 0x02, Short, 8);
    AddEnd (Case.Bytes);
    Cases.push_back (Case);
  }
  {
    CASE Case{ "an end node with a short length", {}, 0 };
    // The length check applies to end nodes too, so the right type and subtype don't rescue this
    // one.
    AddNode (Case.Bytes, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 2, 2);
    Cases.push_back (Case);
  }
  for (const CASE &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    EXPECT_EQ (GetDevicePathSize (AsPath (Case.Bytes)), Case.Size);
    // A limit of 0 means no limit, since the 24-byte path must pass with it.
    EXPECT_EQ (IsDevicePathValid (AsPath (Case.Bytes), 0), Case.Size != 0);
  }
  EXPECT_EQ (GetDevicePathSize (nullptr), 0u);
  EXPECT_FALSE (IsDevicePathValid (nullptr, 0));
}

// The path takes 20 + 4 = 24 bytes, and a limit of exactly 24 is enough. At 23 the end node's
// header loses its last byte, so the path must be refused even though its first node fits.
TEST (DevicePath, ValidityWithinALimit)
{
  std::vector<UINT8> Bytes;
  AddNode (Bytes, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 16);
  AddEnd (Bytes);
  EXPECT_TRUE (IsDevicePathValid (AsPath (Bytes), 24));
  EXPECT_TRUE (IsDevicePathValid (AsPath (Bytes), 100));
  EXPECT_FALSE (IsDevicePathValid (AsPath (Bytes), 23));
  EXPECT_FALSE (IsDevicePathValid (AsPath (Bytes), 20));  // the end node lies outside
}

}  // namespace
