// The archive member-name guard at unit level: every way a name could leave the extraction
// directory, and the names that must come through unchanged.
#include "formats/zip_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korvane {
namespace {

// The expected result written with "/" and turned into the platform's separator.
std::string native(std::string path) {
    for (char& c : path) {
        if (c == '/') c = static_cast<char>(std::filesystem::path::preferred_separator);
    }
    return path;
}

TEST(ZipArchiveTest, MemberNamesStayBelowTheExtractionDirectory) {
    const struct {
        const char* name;
        const char* safe;
    } cases[] = {
        {"file.txt", "file.txt"},
        {"dir/sub/file.txt", "dir/sub/file.txt"},
        {"dir\\sub\\file.txt", "dir/sub/file.txt"},
        {"dir/", "dir"},
        {"dir/./sub//file", "dir/sub/file"},
        {"../escaped.txt", "escaped.txt"},
        {"sub/../../../up.txt", "sub/up.txt"},
        {"..\\back.txt", "back.txt"},
        {"/absolute.txt", "absolute.txt"},
        {"\\\\server\\share\\x", "server/share/x"},
        {"C:/drive.txt", "drive.txt"},
        {"c:drive-relative.txt", "drive-relative.txt"},
        {"C:\\Windows\\x.dll", "Windows/x.dll"},
        // Drives stacked up or after dropped components (the first found by fuzzing).
        {"C:C:\\w.Windo|x.d", "w.Windo|x.d"},
        {"C:/D:/x", "x"},
        {"../C:x", "x"},
        {"sub/C:x", "sub/C:x"},
        {"1:/not-a-drive", "1:/not-a-drive"},
        {"name:with-colon", "name:with-colon"},
        {"...", "..."},
        {"..hidden", "..hidden"},
        {"", ""},
        {"/", ""},
        {"../..", ""},
        {"./.", ""},
        {"приложение/файл.txt", "приложение/файл.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_member_path(c.name), native(c.safe)) << c.name;
    }
}

}  // namespace
}  // namespace korvane
