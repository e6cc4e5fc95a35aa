// Test support that needs nothing of the host beyond the C++ library: the
// scratch directory's files and hex parsing. Built on POSIX and on Windows.
#include "support.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace support {

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void TempDir::write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    std::ofstream f(file(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<unsigned char> TempDir::read(const std::string& name) const {
    std::ifstream f(file(name), std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> hex(const std::string& text) {
    std::vector<unsigned char> v;
    unsigned x = 0;
    int digits = 0;
    for (char c : text) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) { if (digits) { v.push_back((unsigned char)x); x = 0; digits = 0; } continue; }
        x = x * 16 + unsigned(d);
        if (++digits == 2) { v.push_back((unsigned char)x); x = 0; digits = 0; }
    }
    if (digits) v.push_back((unsigned char)x);
    return v;
}

}  // namespace support
