// StreamerBot-Brindle.exe as Windows reads it: the version Explorer shows under Properties >
// Details, and the icon it shows for the file, read through the Windows API from the built program.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

std::string Narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// A binary version as "major.minor.build.revision".
std::string Dotted(DWORD high, DWORD low) {
  return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." + std::to_string(HIWORD(low)) + "." +
         std::to_string(LOWORD(low));
}

const std::wstring kExe = Wide(BRINDLE_PLUGIN_EXE);

TEST(ExeResourcesTest, VersionInformation) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(kExe.c_str(), &ignored);
  ASSERT_NE(size, 0u) << "no version information, error " << GetLastError();
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(kExe.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), "4.0.0.0");
  EXPECT_EQ(Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS), "4.0.0.0");
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // The strings, in the first language the resource lists (the one Explorer picks).
  struct Translation {
    WORD language, codePage;
  }* translations = nullptr;
  ASSERT_TRUE(
      VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length));
  ASSERT_GE(length, sizeof(Translation));
  wchar_t block[64];
  swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translations->language, translations->codePage);

  struct Case {
    const wchar_t* name;
    const char* value;
  } cases[] = {
      {L"FileDescription", "Interface between StreamerBot and Touch Portal"},
      {L"FileVersion", "4.0.0.0"},
      {L"ProductVersion", "4.0.0"},
      {L"ProductName", "StreamerBot-Brindle"},
      {L"OriginalFilename", "StreamerBot-Brindle.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    wchar_t* value = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(info.data(), (std::wstring(block) + c.name).c_str(), reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(Narrow(value), c.value);
  }
}

// Layouts of an icon group in a program (RT_GROUP_ICON) and of an .ico file's directory.
#pragma pack(push, 1)
struct IconHeader {
  WORD reserved, type, count;
};
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
struct FileEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes, offset;
};
#pragma pack(pop)

BOOL CALLBACK TakeFirst(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
  *reinterpret_cast<LPWSTR*>(out) = IS_INTRESOURCE(name) ? name : _wcsdup(name);
  return FALSE;
}

// The icon Windows shows for the program is its first icon group; it must hold every image of
// packaging/brindle.ico, byte for byte.
TEST(ExeResourcesTest, IconIsTheApplicationIcon) {
  std::ifstream in(BRINDLE_ICON_FILE, std::ios::binary);
  ASSERT_TRUE(in) << BRINDLE_ICON_FILE;
  const std::vector<char> ico((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(ico.size(), sizeof(IconHeader));
  IconHeader fileHeader;
  std::memcpy(&fileHeader, ico.data(), sizeof fileHeader);
  ASSERT_EQ(fileHeader.type, 1) << "not an icon file";
  ASSERT_GT(fileHeader.count, 0);

  HMODULE exe = LoadLibraryExW(kExe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << "error " << GetLastError();
  LPWSTR groupName = nullptr;
  EnumResourceNamesW(exe, RT_GROUP_ICON, TakeFirst, reinterpret_cast<LONG_PTR>(&groupName));
  ASSERT_NE(groupName, nullptr) << "the program has no icon";
  HRSRC groupInfo = FindResourceW(exe, groupName, RT_GROUP_ICON);
  ASSERT_NE(groupInfo, nullptr);
  const auto* group = static_cast<const BYTE*>(LockResource(LoadResource(exe, groupInfo)));
  ASSERT_NE(group, nullptr);
  ASSERT_GE(SizeofResource(exe, groupInfo), sizeof(IconHeader));
  IconHeader groupHeader;
  std::memcpy(&groupHeader, group, sizeof groupHeader);
  ASSERT_EQ(groupHeader.count, fileHeader.count);
  ASSERT_GE(SizeofResource(exe, groupInfo), sizeof(IconHeader) + groupHeader.count * sizeof(GroupEntry));

  for (WORD i = 0; i < groupHeader.count; ++i) {
    GroupEntry inExe;
    FileEntry inFile;
    std::memcpy(&inExe, group + sizeof(IconHeader) + i * sizeof(GroupEntry), sizeof inExe);
    std::memcpy(&inFile, ico.data() + sizeof(IconHeader) + i * sizeof(FileEntry), sizeof inFile);
    SCOPED_TRACE("image " + std::to_string(i) + ", " + std::to_string(inFile.width) + " pixels wide (0 = 256)");
    EXPECT_EQ(inExe.width, inFile.width);
    EXPECT_EQ(inExe.height, inFile.height);
    EXPECT_EQ(inExe.bitCount, inFile.bitCount);
    ASSERT_EQ(inExe.bytes, inFile.bytes);
    ASSERT_LE(std::uint64_t{inFile.offset} + inFile.bytes, ico.size());

    HRSRC imageInfo = FindResourceW(exe, MAKEINTRESOURCEW(inExe.id), RT_ICON);
    ASSERT_NE(imageInfo, nullptr);
    ASSERT_EQ(SizeofResource(exe, imageInfo), inFile.bytes);
    const void* image = LockResource(LoadResource(exe, imageInfo));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(std::memcmp(image, ico.data() + inFile.offset, inFile.bytes), 0) << "image differs from the .ico";
  }
  if (!IS_INTRESOURCE(groupName)) free(groupName);
  FreeLibrary(exe);
}

}  // namespace
