// The file sent is the file checked: a firmware file swapped, rewritten or
// touched between its check and a later open in the same run is refused
// with a file error; an untouched one opens.
#include "test_files_fixture.h"

#include "errors/pcermsg.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

using fwtest::FwTest;
using cardfw::Bytes;

namespace {

const primitive LOADER_ROW = {0, SW_SDL, FILE_TYP_IMAGE, 0, 0};
const primitive OPCODE_ROW = {0, SW_NAC, FILE_TYP_RECORDS, 0, 0};

// Puts `bytes` in place of `path` as a new file, the way an editor or a
// copy tool saves (write aside, rename over).
void replace_with(const std::string& path, const Bytes& bytes) {
    cardfw::write_file(path + ".new", bytes);
    std::error_code ec;
    std::filesystem::rename(path + ".new", path, ec);
    ASSERT_FALSE(ec) << ec.message();
}

Bytes contents(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    Bytes b;
    for (int c; f && (c = fgetc(f)) != EOF;) b.push_back(BYTE(c));
    if (f) fclose(f);
    return b;
}

struct Swap {
    const char* name;
    std::function<void(const std::string& path, const Bytes& other)> apply;
    bool refused;
    bool good_after;  // the file as it then stands passes a new check
};

}  // namespace

TEST_F(FwTest, AFirmwareFileChangedAfterItsCheckIsRefusedAtItsNextOpen) {
    const Swap swaps[] = {
        {"untouched", [](const std::string&, const Bytes&) {}, false, true},
        {"a damaged copy renamed over it",
         [](const std::string& p, const Bytes&) {
             Bytes b = contents(p);
             b[40] ^= 0x01;
             replace_with(p, b);
         },
         true, false},
        {"another valid file renamed over it",
         [](const std::string& p, const Bytes& other) { replace_with(p, other); }, true, true},
        {"the same bytes copied over it", [](const std::string& p, const Bytes&) { replace_with(p, contents(p)); },
         true, true},
        {"rewritten in place, same size",
         [](const std::string& p, const Bytes&) {
             // Past the file system's clock step, as a real swap comes
             // seconds after the check.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             FILE* f = fopen(p.c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             fseek(f, 40, SEEK_SET);
             fputc(0x55, f);
             fclose(f);
         },
         true, false},
        {"another valid file written in place, its modification time put back",
         [](const std::string& p, const Bytes& other) {
             namespace fs = std::filesystem;
             const auto was = fs::last_write_time(p);
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             FILE* f = fopen(p.c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             ASSERT_EQ(fwrite(other.data(), 1, other.size(), f), other.size());
             fclose(f);
             fs::last_write_time(p, was);
         },
         true, true},
        {"touched",
         [](const std::string& p, const Bytes&) {
             namespace fs = std::filesystem;
             fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
         },
         true, true},
    };
    for (const primitive* row : {&LOADER_ROW, &OPCODE_ROW}) {
        const bool is_loader = row == &LOADER_ROW;
        for (const Swap& s : swaps) {
            const std::string what = std::string(is_loader ? "loader, " : "operation code, ") + s.name;
            std::string path = put(loader(1), Bytes(3000, 0x42));
            if (!is_loader) path = put(opcode(1), cardfw::image_to_records(Bytes(2000, 0x24)));
            // Another valid file of the same name and size, aside.
            support::TempDir aside;
            const Bytes other = contents(is_loader
                                             ? cardfw::write_to_dir(aside.path, loader(1), Bytes(3000, 0x43))
                                             : cardfw::write_to_dir(aside.path, opcode(1),
                                                                    cardfw::image_to_records(Bytes(2000, 0x25))));
            ASSERT_EQ(other.size(), contents(path).size()) << what;

            int16_t rc = 1;
            fwtest::capture([&] { rc = VERIFY_FILE(row); });
            ASSERT_EQ(rc, 0) << what;
            s.apply(path, other);

            DWORD bin_cnt = 0;
            BYTE group = 0;
            int h = 0;
            h = OPEN_FILE(row->sw_typ, row->file_typ, &bin_cnt, &group);
            if (!s.refused) {
                EXPECT_GT(h, 0) << what;
                if (h > 0) {
                    EXPECT_EQ(CLOSE_FILE(h), 0);
                }
                continue;
            }
            EXPECT_EQ(h, ERR_IO_CHANGED) << what;
            EXPECT_EQ(CURFILEHANDLE, 0) << what << ": the refused file is closed";
            EXPECT_STREQ(err_text(ERR_IO_CHANGED), "File I/O Error") << what;
            // Checked again, the file as it now stands is taken.
            fwtest::capture([&] { rc = VERIFY_FILE(row); });
            if (s.good_after) {
                EXPECT_EQ(rc, 0) << what;
                h = OPEN_FILE(row->sw_typ, row->file_typ, &bin_cnt, &group);
                EXPECT_GT(h, 0) << what;
                if (h > 0) {
                    EXPECT_EQ(CLOSE_FILE(h), 0) << what;
                }
            } else {
                EXPECT_EQ(rc, ERR_FILE_CRC) << what;
            }
        }
    }
}
