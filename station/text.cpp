/*
 * Classifies strings byte by byte and formats the clock, with no state kept between calls.
 * utf8_len is the base of the text half: tag_value_ok and terminal_safe both step through a string
 * by the length it returns and apply the same control-character tests, but the first rejects the
 * whole string where the second rewrites the offending bytes. The remaining functions stand alone
 * and report failure through a plain bool.
 */
#include "text.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>

namespace station {

namespace {

bool key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when it is not
// one (overlong forms, surrogates and values above U+10FFFF refused).
size_t utf8_len(const std::string& s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    // A lead byte of 0x80 to 0xC1 gives 0: it is either a continuation byte or could only start an
    // overlong two-byte form.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. E2
    // 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    unsigned long cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by n, the smallest code point that needs that many bytes; E0 80 80 decodes to 0,
    // below 0x800, and is refused.
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// A code point of a valid sequence that is a control character (C1: U+0080..U+009F).
bool c1_control(const std::string& s, size_t i, size_t n) {
    return n == 2 && static_cast<unsigned char>(s[i]) == 0xC2 &&
           static_cast<unsigned char>(s[i + 1]) < 0xA0;
}

bool c0_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

bool tag_key_ok(const std::string& key) {
    if (key.empty() || key.size() > 32) return false;
    for (char c : key)
        if (!key_char(c)) return false;
    return true;
}

// An empty value passes. The limit counts bytes, not characters.
bool tag_value_ok(const std::string& value) {
    if (value.size() > 200) return false;
    for (size_t i = 0; i < value.size();) {
        size_t n = utf8_len(value, i);
        if (n == 0 || (n == 1 && c0_control(static_cast<unsigned char>(value[i]))) ||
            c1_control(value, i, n))
            return false;
        i += n;
    }
    return true;
}

std::string terminal_safe(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_len(s, i);
        bool bad = n == 0 || (n == 1 && c0_control(static_cast<unsigned char>(s[i]))) || c1_control(s, i, n);
        if (!bad) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        // A bad sequence shows its first byte and goes on after it; a C1
        // control shows both of its bytes.
        size_t shown = n == 2 ? 2 : 1;
        for (size_t k = 0; k < shown; k++) {
            char hex[8];
            // Without the cast a negative char would be sign-extended and print as FFFFFF9B
            // instead of 9B.
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(s[i + k]));
            out += hex;
        }
        i += shown;
    }
    return out;
}

std::string utc_now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    gmtime_r(&tv.tv_sec, &t);
    char buf[96];
    // The division truncates, so 999999 microseconds give 999 and the field stays three digits
    // wide.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

double mono_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool make_dirs(const std::string& path) {
    // The search starts at 1 so that a leading slash does not yield an empty name: "/a/b" makes
    // "/a" here and "/a/b" below. The results of mkdir are ignored because it also fails for a
    // directory that exists; the stat at the end decides.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool date_ok(const std::string& s) {
    // Digits where the pattern has 9, the rest as written.
    static const char* const forms[] = {"9999-99-99", "9999-99-99T99:99", "9999-99-99T99:99:99"};
    // The forms are 10, 16 and 19 characters long, so at most one of them gets past the size test.
    for (const char* f : forms) {
        std::string form = f;
        if (form.size() != s.size()) continue;
        bool ok = true;
        for (size_t i = 0; i < s.size() && ok; i++)
            ok = form[i] == '9' ? (s[i] >= '0' && s[i] <= '9') : s[i] == form[i];
        if (ok) return true;
    }
    return false;
}

}  // namespace station
