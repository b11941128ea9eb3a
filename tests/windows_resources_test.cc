// Reads the exe's version block and manifest through the Windows API, as
// Explorer and the loader do, and checks them. Prints what it read.
//
//   windows_resources_test PROGRAM VERSION      (VERSION as 1.2.3)
//
// Exits 0 when every field is there and right, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Expect adds to this and main turns it into the exit status, so one run reports every failed
// check it reaches instead of stopping at the first.
int failures = 0;

// Records a result without ending the run. A caller whose later steps need the thing checked must
// test it again and return by itself.
void Expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// Looks up one string under the sub-block named by `language`, eight hex digits. VerQueryValueA
// hands back a pointer into `block`, so the text is copied out. A missing string and an empty one
// both come back as "", which the caller counts as a failure.
std::string StringValue(std::vector<char>& block, const std::string& language, const char* name) {
  const std::string path = "\\StringFileInfo\\" + language + "\\" + name;
  char* value = nullptr;
  UINT size = 0;
  if (!VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &size) ||
      size == 0) {
    return "";
  }
  return std::string(value);
}

void CheckVersionBlock(const char* program, const std::string& version) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(program, &ignored);
  Expect(size > 0, "the exe has a version block");
  if (size == 0) return;
  std::vector<char> block(size);
  Expect(GetFileVersionInfoA(program, 0, size, block.data()) != 0, "GetFileVersionInfo reads it");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length) &&
      length >= sizeof *fixed) {
    char numbers[64];
    // The version is packed in 16-bit halves: 1.2.3 is stored as MS 0x00010002 and LS 0x00030000.
    // The low half of LS is the fourth part, which must be 0 because VERSION has only three.
    std::snprintf(numbers, sizeof numbers, "%u.%u.%u", unsigned{HIWORD(fixed->dwFileVersionMS)},
                  unsigned{LOWORD(fixed->dwFileVersionMS)},
                  unsigned{HIWORD(fixed->dwFileVersionLS)});
    Expect(numbers == version && LOWORD(fixed->dwFileVersionLS) == 0,
           std::string("fixed FileVersion ") + numbers);
    Expect(fixed->dwProductVersionMS == fixed->dwFileVersionMS &&
               fixed->dwProductVersionLS == fixed->dwFileVersionLS,
           "fixed ProductVersion equals FileVersion");
    Expect(fixed->dwFileType == VFT_APP, "file type is an application");
  } else {
    Expect(false, "the fixed file information");
  }

  // Mirrors the layout of an entry in the block, language word first, so the order and size of
  // these members must stay. Only the first entry is read.
  struct Translation {
    WORD language;
    WORD code_page;
  }* translation = nullptr;
  Expect(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) &&
             length >= sizeof *translation,
         "a translation entry");
  if (translation == nullptr) return;
  char language[16];
  // The padding to four digits matters: 0x0409 and 0x04B0 must give "040904B0", the name of the
  // string sub-block. The lookups below use the value read here, so they still find the strings
  // when the translation is not the expected one.
  std::snprintf(language, sizeof language, "%04X%04X", translation->language,
                translation->code_page);
  Expect(std::string(language) == "040904B0", std::string("translation ") + language);

  struct Field {
    const char* name;
    std::string expected;  // empty: any text but an empty one
  };
  const Field fields[] = {
      {"FileVersion", version},
      {"ProductVersion", version},
      {"ProductName", "matrix-report"},
      {"InternalName", "matrix-report"},
      {"OriginalFilename", "matrix-report.exe"},
      {"FileDescription", ""},
      {"LegalCopyright", "Copyright (c) 2026 The matrix-report authors. MIT License."},
  };
  for (const Field& field : fields) {
    const std::string value = StringValue(block, language, field.name);
    Expect(!value.empty() && (field.expected.empty() || value == field.expected),
           std::string(field.name) + " = \"" + value + "\"");
  }
}

void CheckManifest(const char* program) {
  // Loading as data maps the exe for resource lookups without running its code.
  HMODULE module =
      LoadLibraryExA(program, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  Expect(module != nullptr, "the exe loads as a resource file");
  if (module == nullptr) return;
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));  // RT_MANIFEST
  Expect(found != nullptr, "a manifest with resource id 1");
  if (found != nullptr) {
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    // Resource data carries no terminating null, so the length has to come from SizeofResource.
    // The copy also keeps the text independent of the module.
    const std::string manifest(bytes, SizeofResource(module, found));
    std::printf("manifest, %zu bytes:\n%s\n", manifest.size(), manifest.c_str());
    Expect(manifest.find("level=\"asInvoker\"") != std::string::npos, "asInvoker");
    const char* systems[][2] = {{"Vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"},
                                {"7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
                                {"8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
                                {"8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
                                {"10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}};
    // This is a plain text search, not XML parsing: an equivalent manifest with single quotes,
    // other spacing or upper-case GUID digits would fail.
    for (const auto& system : systems) {
      Expect(manifest.find(std::string("supportedOS Id=\"") + system[1]) != std::string::npos,
             std::string("supportedOS Windows ") + system[0]);
    }
  }
  FreeLibrary(module);
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 keeps a wrong command line apart from a failed check, which gives 1.
  if (argc != 3) {
    std::printf("usage: windows_resources_test PROGRAM VERSION\n");
    return 2;
  }
  CheckVersionBlock(argv[1], argv[2]);
  CheckManifest(argv[1]);
  return failures == 0 ? 0 : 1;
}
