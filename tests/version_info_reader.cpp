// Prints what Windows reads from an executable's resources, one
// `name=value` line each: the numeric versions as a.b.c.d, the version
// strings as hex of their UTF-16 units (no code page in the way), and the
// application manifest as it is stored.
//   version_info_reader.exe <path of the executable, Windows form>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

namespace {

// Takes an explicit length, so the text need not end in NUL; each 16-bit unit becomes four digits,
// L'A' giving 0041.
void print_units(const char *name, const wchar_t *text, std::size_t length) {
    std::printf("%s=", name);
    for (std::size_t i = 0; i < length; ++i) {
        std::printf("%04x", static_cast<unsigned>(text[i]));
    }
    std::printf("\n");
}

// The upper half of each DWORD comes first, so high 0x00020005 and low 0x00000007 print as
// 2.5.0.7.
void print_numbers(const char *name, DWORD high, DWORD low) {
    std::printf("%s=%lu.%lu.%lu.%lu\n", name, high >> 16U, high & 0xFFFFU, low >> 16U,
                low & 0xFFFFU);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_info_reader <executable>\n");
        return 2;
    }
    const std::string narrow = argv[1];
    // One wide unit per UTF-8 byte is always enough; the returned count then cuts the string to
    // its real length.
    std::wstring path(narrow.size(), L'\0');
    path.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), path.data(),
        static_cast<int>(path.size()))));

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<char> block(size);
    if (size == 0 || GetFileVersionInfoW(path.c_str(), 0, size, block.data()) == 0) {
        std::fprintf(stderr, "no version information (error %lu)\n", GetLastError());
        return 1;
    }
    void *value = nullptr;
    UINT length = 0;
    // On success value points into block rather than to a copy, so block must outlive every use of
    // it.
    if (VerQueryValueW(block.data(), L"\\", &value, &length) != 0) {
        const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
        print_numbers("FILEVERSION", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
        print_numbers("PRODUCTVERSION", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    }
    // Strings missing from the table queried below are passed over without a line or an error.
    for (const wchar_t *name : {L"ProductName", L"FileDescription", L"OriginalFilename",
                                L"ProductVersion", L"FileVersion"}) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (VerQueryValueW(block.data(), query.c_str(), &value, &length) != 0) {
            // Narrowing unit by unit is sound here because the names in the list are plain ASCII.
            std::string key(name, name + wcslen(name));
            // The length counts the terminating NUL.
            print_units(key.c_str(), static_cast<const wchar_t *>(value), length > 0 ? length - 1 : 0);
        }
    }

    // Mapped as data, the executable can be searched for resources without its code being run.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC manifest = module != nullptr ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
    if (manifest != nullptr) {
        const auto *text = static_cast<const char *>(LockResource(LoadResource(module, manifest)));
        // The size comes from the resource itself, since its bytes carry no promise of a closing
        // NUL.
        const std::string xml(text, SizeofResource(module, manifest));
        std::string hex;
        // The bytes must be unsigned: a negative char for 0xEF would format as ffffffef and be cut
        // to ff by the buffer, which holds two digits and the NUL.
        for (const unsigned char byte : xml) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", byte);
            hex += digits;
        }
        std::printf("manifest=%s\n", hex.c_str());
    }
    return 0;
}
