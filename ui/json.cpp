// PCUI: the JSON writer of the result record and the progress events:
// members appended to a fixed buffer, strings escaped so that every line is
// valid JSON whatever bytes a path, a host name or a tag holds.
#include "ui/pcui.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int DEPTH_MAX = int(sizeof(json_out::first));

void put(json_out* j, const char* s, size_t len) {
    if (j->overflow || len > j->cap - j->n) {
        j->overflow = true;
        return;
    }
    memcpy(j->buf + j->n, s, len);
    j->n += len;
}

void put_char(json_out* j, char c) {
    put(j, &c, 1);
}

// The comma before every member but the first, and the key.
void member(json_out* j, const char* key) {
    if (j->depth > 0) {
        if (!j->first[j->depth - 1]) put_char(j, ',');
        j->first[j->depth - 1] = false;
    }
    if (key == nullptr) return;
    put_char(j, '"');
    put(j, key, strlen(key));
    put(j, "\":", 2);
}

void put_escaped(json_out* j, const unsigned char* s, size_t len) {
    char esc[8];
    for (size_t i = 0; i < len;) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = char(c);
            put(j, esc, 2);
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            put(j, esc, 6);
            i++;
        } else if (c < 0x80) {
            put_char(j, char(c));
            i++;
        } else if (size_t n = utf8_length(s + i, len - i)) {
            put(j, reinterpret_cast<const char*>(s + i), n);
            i += n;
        } else {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            put(j, esc, 6);
            i++;
        }
    }
}

}  // namespace

size_t utf8_length(const unsigned char* s, size_t left) {
    const unsigned char c = s[0];
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || len > left || c > 0xF4 || c == 0xC0 || c == 0xC1) return 0;
    for (size_t i = 1; i < len; i++)
        if ((s[i] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return len;
}

void json_init(json_out* j, char* buf, size_t cap) {
    *j = json_out{};
    j->buf = buf;
    j->cap = cap;
}

void json_open(json_out* j, const char* key, char bracket) {
    member(j, key);
    put_char(j, bracket);
    if (j->depth >= DEPTH_MAX) {
        j->overflow = true;
        return;
    }
    j->first[j->depth++] = true;
}

void json_close(json_out* j, char bracket) {
    put_char(j, bracket);
    if (j->depth > 0) j->depth--;
}

void json_bytes(json_out* j, const char* key, const char* s, size_t len) {
    member(j, key);
    put_char(j, '"');
    put_escaped(j, reinterpret_cast<const unsigned char*>(s), len);
    put_char(j, '"');
}

void json_text(json_out* j, const char* key, const char* s) {
    if (s == nullptr) json_null(j, key);
    else json_bytes(j, key, s, strlen(s));
}

void json_number(json_out* j, const char* key, long long v) {
    member(j, key);
    char num[24];
    const int w = snprintf(num, sizeof num, "%lld", v);
    put(j, num, size_t(w));
}

void json_seconds(json_out* j, const char* key, uint64_t ms) {
    member(j, key);
    char num[32];
    const int w = snprintf(num, sizeof num, "%llu.%03u", (unsigned long long)(ms / 1000), unsigned(ms % 1000));
    put(j, num, size_t(w));
}

void json_null(json_out* j, const char* key) {
    member(j, key);
    put(j, "null", 4);
}

void json_raw(json_out* j, const char* key, const char* text, size_t len) {
    member(j, key);
    put(j, text, len);
}

void json_bool(json_out* j, const char* key, bool v) {
    member(j, key);
    if (v) put(j, "true", 4);
    else put(j, "false", 5);
}
