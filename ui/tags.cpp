// PCUI: --tag=KEY=VALUE and --wait=SECONDS, checked before anything is
// opened. A tag goes into the record as the operator typed it, so it is held
// to what any reader of the record can take: a plain key, a value of
// printable UTF-8 (no control characters, which a terminal or a log viewer
// would act on).
#include "ui/pcui.h"

#include "platform/platform.h"

#include <cstring>

namespace {

const char KEY_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, C2 80 to C2 9F).
bool printable_utf8(const char* s, size_t len) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
    for (size_t i = 0; i < len;) {
        if (u[i] < 0x20 || u[i] == 0x7F) return false;
        if (u[i] < 0x80) {
            i++;
            continue;
        }
        const size_t n = utf8_length(u + i, len - i);
        if (n == 0 || (u[i] == 0xC2 && u[i + 1] < 0xA0)) return false;
        i += n;
    }
    return true;
}

const char* tag_problem(const char* text, const char* eq) {
    const size_t key_len = eq ? size_t(eq - text) : strlen(text);
    if (eq == nullptr) return "it is KEY=VALUE";
    if (key_len == 0 || key_len > size_t(TAG_KEY_MAX)) return "the key is 1 to 32 characters";
    if (strspn(text, KEY_CHARS) < key_len) return "the key is made of A-Z a-z 0-9 _ . -";
    const size_t value_len = strlen(eq + 1);
    if (value_len > size_t(TAG_VALUE_MAX)) return "the value is at most 200 bytes";
    if (!printable_utf8(eq + 1, value_len)) return "the value is printable UTF-8, without control characters";
    for (int i = 0; i < host_line().tag_count; i++)
        if (strlen(host_line().tags[i].key) == key_len && strncmp(host_line().tags[i].key, text, key_len) == 0)
            return "each key is given once";
    if (host_line().tag_count >= TAGS_MAX) return "at most 16 tags";
    return nullptr;
}

}  // namespace

int host_tag(const char* text) {
    const char* eq = strchr(text, '=');
    if (const char* why = tag_problem(text, eq)) {
        // The value is never echoed (it may hold what a terminal acts on);
        // the key is, once it is known to be plain.
        const bool plain = eq && eq > text && eq - text <= TAG_KEY_MAX &&
                           strspn(text, KEY_CHARS) >= size_t(eq - text);
        if (plain) plat_diag("--tag=%.*s=... refused: %s", int(eq - text), text, why);
        else plat_diag("a --tag is refused: %s", why);
        return -1;
    }
    run_tag& t = host_line().tags[host_line().tag_count++];
    memcpy(t.key, text, size_t(eq - text));
    t.key[eq - text] = '\0';
    strcpy(t.value, eq + 1);
    return 0;
}

int host_wait(const char* text) {
    long v = 0;
    size_t n = 0;
    for (; text[n] >= '0' && text[n] <= '9' && n < 6; n++) v = v * 10 + (text[n] - '0');
    if (n == 0 || text[n] != '\0' || v > WAIT_MAX_S) {
        plat_diag("--wait=SECONDS: 1 to 86400, or 0 to wait until the break key");
        return -1;
    }
    host_line().wait_s = v;
    return 0;
}
