// The whole-file CRC check: data and trailer in pieces of at most 4096
// bytes, with the percent counter behind the caller's label.
#include "files/pcfile.h"

#include "crc/pccrc.h"
#include "errors/pcermsg.h"
#include "platform/platform.h"
#include "ui/pcui.h"

int16_t VERIFY_FILE_CRC(int h, DWORD BinCnt) {
    BYTE buf[FILE_CRC_PIECE];
    WORD crc = CRC_START;
    DWORD done = 0;
    int16_t percent = 0;
    BYTE tail[2] = {0, 0};  // the last two bytes read, across pieces
    while (done < BinCnt) {
        const DWORD left = BinCnt - done;
        const DWORD piece = left > FILE_CRC_PIECE ? FILE_CRC_PIECE : left;
        if (plat_file_read(h, buf, piece) != int32_t(piece)) return ERR_IO_READ;
        crc = CRCGENN(crc, buf, piece);
        done += piece;
        tail[0] = piece >= 2 ? buf[piece - 2] : tail[1];
        tail[1] = buf[piece - 1];
        PUT_PERCENT(&percent, percent_of(done, BinCnt));
    }
    if (BinCnt >= 2) fw_seen_trailer(WORD(tail[0] | tail[1] << 8));
    if (crc != CRC_RESIDUE) return ERR_FILE_CRC;
    if (plat_file_seek(h, int32_t(FILE_HDR_SIZE)) != int32_t(FILE_HDR_SIZE)) return ERR_IO_SEEK;
    return 0;
}
