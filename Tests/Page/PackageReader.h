// A reader for HII package bytes, written apart from the builders that make them, so that the
// tests check the bytes against what the firmware expects rather than against the builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PackageReader {

inline uint32_t Le (const uint8_t *Bytes, size_t Width)
{
  uint32_t Value = 0;
  for (size_t Index = Width; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

inline uint16_t Le16 (const uint8_t *Bytes) { return (uint16_t)Le (Bytes, 2); }
inline uint32_t Le32 (const uint8_t *Bytes) { return Le (Bytes, 4); }
inline uint64_t Le64 (const uint8_t *Bytes) { return Le32 (Bytes) | ((uint64_t)Le32 (Bytes + 4) << 32); }

// A GUID in its memory layout, written the way the registry form reads.
inline std::vector<uint8_t> GuidBytes (uint32_t D1, uint16_t D2, uint16_t D3, std::vector<uint8_t> D4)
{
  std::vector<uint8_t> Bytes = {
    (uint8_t)D1, (uint8_t)(D1 >> 8), (uint8_t)(D1 >> 16), (uint8_t)(D1 >> 24),
    (uint8_t)D2, (uint8_t)(D2 >> 8), (uint8_t)D3, (uint8_t)(D3 >> 8)
  };
  Bytes.insert (Bytes.end (), D4.begin (), D4.end ());
  return Bytes;
}

struct PACKAGE {
  uint32_t  Length;   // 24-bit length from the header
  uint8_t   Type;
};

inline PACKAGE PackageHeader (const uint8_t *Package)
{
  return { Le (Package, 3), Package[3] };
}

// One opcode of a form package: where it starts (package offset), what it is, and the scope
// depth it stands at.
struct OPCODE {
  size_t   Offset;
  uint8_t  Op;
  uint8_t  Length;
  bool     Scope;
  int      Depth;
};

struct FORM_WALK {
  std::vector<OPCODE>  Opcodes;
  size_t               EndOffset;   // where the walk stopped
  int                  FinalDepth;  // 0 when every scope was closed
  bool                 Broken;      // a zero length or an opcode running past the package
};

inline FORM_WALK WalkForm (const uint8_t *Package)
{
  constexpr uint8_t END_OP = 0x29;
  FORM_WALK Walk{ {}, 4, 0, false };
  uint32_t  Length = PackageHeader (Package).Length;
  while (Walk.EndOffset < Length) {
    const uint8_t *Op = Package + Walk.EndOffset;
    uint8_t OpLength = Op[1] & 0x7F;
    if ((OpLength < 2) || (Walk.EndOffset + OpLength > Length)) {
      Walk.Broken = true;
      break;
    }
    if (Op[0] == END_OP) {
      Walk.FinalDepth--;
    }
    Walk.Opcodes.push_back ({ Walk.EndOffset, Op[0], OpLength, (Op[1] & 0x80) != 0, Walk.FinalDepth });
    if ((Op[1] & 0x80) != 0) {
      Walk.FinalDepth++;
    }
    Walk.EndOffset += OpLength;
  }
  return Walk;
}

// The UCS-2 strings of a string package, in ID order, and where its end block stands.
struct STRING_WALK {
  uint32_t                   HdrSize;
  uint32_t                   StringInfoOffset;
  std::vector<std::u16string> Strings;
  size_t                     EndBlockOffset;   // package offset of the EFI_HII_SIBT_END block
  bool                       Broken;           // an unknown block, or a string without end
};

inline STRING_WALK WalkStrings (const uint8_t *Package)
{
  constexpr uint8_t SIBT_END = 0x00;
  constexpr uint8_t SIBT_STRING_UCS2 = 0x14;
  STRING_WALK Walk{ Le32 (Package + 4), Le32 (Package + 8), {}, 0, false };
  uint32_t Length = PackageHeader (Package).Length;
  size_t   Offset = Walk.StringInfoOffset;
  while (Offset < Length) {
    if (Package[Offset] == SIBT_END) {
      Walk.EndBlockOffset = Offset;
      return Walk;
    }
    if (Package[Offset] != SIBT_STRING_UCS2) {
      break;
    }
    Offset++;
    std::u16string Text;
    while ((Offset + 1 < Length) && (Le16 (Package + Offset) != 0)) {
      Text.push_back ((char16_t)Le16 (Package + Offset));
      Offset += 2;
    }
    if (Offset + 1 >= Length) {
      break;
    }
    Offset += 2;
    Walk.Strings.push_back (Text);
  }
  Walk.Broken = true;
  return Walk;
}

}  // namespace PackageReader
