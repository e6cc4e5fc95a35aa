// The SHA-256 of a firmware file, from BCrypt. The file's position is put
// back where the download has it; the hash object lives in a buffer of our
// own, so nothing is allocated for it.
#include "platform/platform.h"
#include "platform/win/win.h"

#include <bcrypt.h>
#include <cstdio>
#include <io.h>

namespace {

// Reads the file from its start into the hash; true when it read to the end.
bool hash_file(int h, BCRYPT_HASH_HANDLE hash) {
    if (_lseeki64(h, 0, SEEK_SET) != 0) return false;
    BYTE buf[8192];
    for (;;) {
        const int r = _read(h, buf, sizeof buf);
        if (r < 0) return false;
        if (r == 0) return true;
        if (BCryptHashData(hash, buf, ULONG(r), 0) != 0) return false;
    }
}

}  // namespace

int plat_file_sha256(int h, BYTE digest[32]) {
    plat_break_check();
    const __int64 at = _lseeki64(h, 0, SEEK_CUR);
    if (at < 0) return -1;
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return -1;
    static UCHAR object[1024];
    ULONG need = 0, got = 0;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&need), sizeof need, &got, 0) == 0 &&
              need <= sizeof object && BCryptCreateHash(alg, &hash, object, need, nullptr, 0, 0) == 0;
    ok = ok && hash_file(h, hash) && BCryptFinishHash(hash, digest, 32, 0) == 0;
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    const bool back = _lseeki64(h, at, SEEK_SET) == at;
    return ok && back ? 0 : -1;
}
