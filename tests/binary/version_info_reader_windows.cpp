// Prints what Windows reads from an executable's resources, one
// `name=value` line each: the numeric versions as a.b.c.d, the version
// strings as hex of their UTF-16 units (no code page in the way), and the
// application manifest as hex of its bytes.
//   version_info_reader.exe <path of the executable, Windows form>
#include <array>
#include <iomanip>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace {

// Writes one name=value line with two hex digits per byte of the unit, so a char 0x0A gives 0a and
// a wchar_t L'A' gives 0041.
template <class Unit>
void print_hex(std::string_view name, std::basic_string_view<Unit> units) {
    std::cout << name << '=' << std::hex << std::setfill('0');
    for (const Unit unit : units) {
        // The width has to be set for each unit because it resets after every insertion. Going
        // through the unsigned type first keeps a negative char such as 0xE9 from widening to
        // ffffffe9.
        std::cout << std::setw(sizeof(Unit) * 2)
                  << static_cast<unsigned>(static_cast<std::make_unsigned_t<Unit>>(unit));
    }
    // The hex flag stays on the stream, so without this reset later numbers would print in hex.
    std::cout << std::dec << '\n';
}

// Each DWORD packs two 16-bit parts, the upper one first: high 0x00010002 and low 0x00030004 print
// as 1.2.3.4.
void print_numbers(std::string_view name, DWORD high, DWORD low) {
    std::cout << name << '=' << (high >> 16U) << '.' << (high & 0xFFFFU) << '.' << (low >> 16U)
              << '.' << (low & 0xFFFFU) << '\n';
}

std::wstring widen(std::string_view text) {
    // UTF-8 never takes fewer bytes than its UTF-16 form takes units, so one unit per byte is
    // enough room; the resize then trims to the count written.
    std::wstring wide(text.size(), L'\0');
    wide.resize(static_cast<std::size_t>(
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            static_cast<int>(wide.size()))));
    return wide;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string_view> arguments(argv, std::next(argv, argc));
    if (arguments.size() != 2) {
        std::cerr << "usage: version_info_reader <executable>\n";
        return 2;
    }
    const std::wstring path = widen(arguments[1]);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<char> block(size);
    // A size of zero short-circuits, so the read runs only with a block of the reported size.
    if (size == 0 || GetFileVersionInfoW(path.c_str(), 0, size, block.data()) == 0) {
        std::cerr << "no version information (error " << GetLastError() << ")\n";
        return 1;
    }
    void *value = nullptr;
    UINT length = 0;
    // The value returned points into block, which must stay alive and unchanged while it is read.
    if (VerQueryValueW(block.data(), L"\\", &value, &length) != 0) {
        const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
        print_numbers("FILEVERSION", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
        print_numbers("PRODUCTVERSION", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    }
    constexpr std::array<std::string_view, 5> names{
        "ProductName", "FileDescription", "OriginalFilename", "ProductVersion", "FileVersion"};
    for (const std::string_view name : names) {
        // Only this one string table is searched; a name it lacks gets no line, and the exit code
        // stays 0.
        const std::wstring query = L"\\StringFileInfo\\040904B0\\" + widen(name);
        if (VerQueryValueW(block.data(), query.c_str(), &value, &length) != 0) {
            // The length counts the terminating NUL.
            print_hex(name, std::wstring_view{static_cast<const wchar_t *>(value),
                                              length > 0 ? length - 1 : 0});
        }
    }

    // Loading as a data file maps the executable for resource lookup without running its code.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC manifest = module != nullptr
                         ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))
                         : nullptr;
    if (manifest != nullptr) {
        const auto *text = static_cast<const char *>(LockResource(LoadResource(module, manifest)));
        print_hex("manifest", std::string_view{text, SizeofResource(module, manifest)});
    }
    return 0;
}
