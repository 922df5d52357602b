// libFuzzer target: the emulated configuration routing's ConfigToBlock and BlockToConfig, the
// conversions every buffer store of the tests goes through, and the module's ParseBlockRequest
// read against them: a response that ConfigToBlock accepts must give ParseBlockRequest the same
// bytes, and turning the block back into a response and that into a block again must change
// nothing.
//
// Input: the block size (16 bits, at most 4096), then the response text (one byte per character).
#include <Uefi.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/HiiConfigRouting.h>

#include "Library/UefiHiiLib/HiiLibInternal.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <memory>

namespace {

constexpr const char *TARGET    = "ConfigToBlockFuzz";
constexpr UINTN      MAX_BLOCK = 4096;

using Fuzz::BYTES;
using Fuzz::Check;
using Fuzz::TEXT;

struct CONVERSION {
  EFI_STATUS  Status;
  UINTN       BlockSize;   // as ConfigToBlock left it
  BYTES       Block;
};

// ConfigToBlock into a zeroed buffer of exactly Size bytes; Progress must stay inside the text.
CONVERSION ToBlock (const TEXT &Response, UINTN Size)
{
  CHAR16                   *Text  = Fuzz::PoolText (Response);
  std::unique_ptr<UINT8[]> Block (new UINT8[Size + 1]());
  CONVERSION               Result { EFI_SUCCESS, Size, {} };
  EFI_STRING               Progress = nullptr;
  Result.Status = gHiiConfigRouting->ConfigToBlock (gHiiConfigRouting, Text, Block.get (), &Result.BlockSize, &Progress);
  Check (TARGET, (Progress >= Text) && (Progress <= Text + Response.size ()), "ConfigToBlock Progress outside the response");
  Check (TARGET, (Result.Status != EFI_SUCCESS) || (Progress == Text + Response.size ()), "ConfigToBlock Progress short of the end on success");
  Check (TARGET, Block[Size] == 0, "ConfigToBlock wrote behind the block");
  Result.Block.assign (Block.get (), Block.get () + Size);
  FreePool (Text);
  return Result;
}

// The request a response answers: its header and OFFSET/WIDTH pairs, the VALUE elements taken out.
TEXT RequestOf (const TEXT &Response)
{
  TEXT Request = Response;
  for (size_t At = Request.find (u"&VALUE="); At != TEXT::npos; At = Request.find (u"&VALUE=", At)) {
    size_t End = Request.find (u'&', At + 1);
    Request.erase (At, (End == TEXT::npos) ? TEXT::npos : End - At);
  }
  return Request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  Fuzz::INPUT In (Data, Size);
  UINTN       BlockSize = In.U16 () % (MAX_BLOCK + 1);
  TEXT        Response  = In.Text ();

  Fuzz::SharedPlatform ();
  CONVERSION First = ToBlock (Response, BlockSize);
  if (First.Status == EFI_BUFFER_TOO_SMALL) {
    // The size probe: the size it asks for must do.
    Check (TARGET, First.BlockSize > BlockSize, "EFI_BUFFER_TOO_SMALL without a larger size");
    if (First.BlockSize > MAX_BLOCK) {
      Fuzz::ExpectPlatformClean (TARGET);
      return 0;
    }
    BlockSize = First.BlockSize;
    First     = ToBlock (Response, BlockSize);
    Check (TARGET, First.Status == EFI_SUCCESS, "ConfigToBlock refuses the size it asked for: " + Fuzz::StatusText (First.Status));
  }
  if (First.Status != EFI_SUCCESS) {
    Fuzz::ExpectPlatformClean (TARGET);
    return 0;
  }
  // On success BlockSize is the index of the last byte written, unless nothing was.
  bool  Blocks = (Response.find (u"&OFFSET=") != TEXT::npos);
  UINTN Needed = Blocks ? First.BlockSize + 1 : 0;
  Check (TARGET, Needed <= BlockSize, "ConfigToBlock reports bytes beyond the block");

  if (Blocks) {
    // The module reads the same bytes out of the same response.
    CHAR16     *Text      = Fuzz::PoolText (Response);
    LIST_ENTRY *BlockList = nullptr;
    UINT8      *Image     = nullptr;
    EFI_STATUS Status     = ParseBlockRequest (Text, &BlockList, &Image);
    FreePool (Text);
    Check (TARGET, Status == EFI_SUCCESS, "ParseBlockRequest refuses what ConfigToBlock took: " + Fuzz::Narrow (Response));
    Check (TARGET, std::equal (First.Block.begin (), First.Block.begin () + Needed, Image), "ParseBlockRequest and ConfigToBlock differ");
    FreePool (Image);
    FreeBlockList (BlockList);

    // Block to response and back.
    CHAR16     *Request  = Fuzz::PoolText (RequestOf (Response));
    EFI_STRING Config    = nullptr;
    EFI_STRING Progress  = nullptr;
    Status = gHiiConfigRouting->BlockToConfig (gHiiConfigRouting, Request, First.Block.data (), BlockSize, &Config, &Progress);
    Check (TARGET, Status == EFI_SUCCESS, "BlockToConfig refuses the request of a response: " + Fuzz::Narrow (Request));
    FreePool (Request);
    CONVERSION Again = ToBlock (Fuzz::TakeText (Config), BlockSize);
    Check (TARGET, (Again.Status == EFI_SUCCESS) && (Again.Block == First.Block), "block, response, block again: the bytes changed");
  }
  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
