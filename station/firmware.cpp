#include "firmware.h"

#include <cstdio>
#include <nettle/sha2.h>

#include "files/pcfile.h"
#include "ui/pcui.h"

namespace station {

std::string file_sha256(const std::string& path, long long* size) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    sha256_ctx ctx;
    sha256_init(&ctx);
    unsigned char buf[65536];
    long long total = 0;
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        sha256_update(&ctx, n, buf);
        total += static_cast<long long>(n);
    }
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return "";
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    std::string hex;
    for (unsigned char d : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", d);
        hex += two;
    }
    if (size) *size = total;
    return hex;
}

bool firmware_set(const std::vector<std::string>& options, std::vector<FirmwareFile>* out,
                  std::string* why) {
    std::vector<std::string> args = {"cardup", "-p1"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    if (host_args(&argc, argv.data()) != HOST_GO_ON || CMD_LINE(argc, argv.data()) != 0) {
        *why = "cardup's command line refuses the firmware options (try them with cardup -p1 ...)";
        return false;
    }
    static char names[3][PLAT_PATH_MAX];
    const char* list[3] = {};
    int n = fw_run_file_names(names, list);
    for (int i = 0; i < n; i++) {
        FirmwareFile f;
        f.path = list[i];
        std::string ext = f.path.size() > 3 ? f.path.substr(f.path.size() - 3) : "";
        // The NIC file is accepted on the command line and never downloaded.
        if (ext == "NIC") continue;
        f.type = ext;
        f.sha256 = file_sha256(f.path, &f.size);
        if (f.sha256.empty()) {
            *why = "cannot read the firmware file " + f.path;
            return false;
        }
        // The loader first, as cardup's record lists them.
        if (f.type == "SDL") out->insert(out->begin(), f);
        else out->push_back(f);
    }
    return true;
}

}  // namespace station
