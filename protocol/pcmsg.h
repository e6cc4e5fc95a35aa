// PCMSG: the message frame and the link layer.
//
// Frame on the wire (little-endian): 32 32 02, des, src, len, then the
// message (ctl and len-2 info bytes), then the check word: the complement of
// the CRC over des..last info byte, low byte first. ctl bit 15 marks a
// request, bit 14 is a request's sequence bit (always 1 in a response).
// Bad or unwanted frames are dropped silently; only the time-out is reported.
#pragma once

#include "common/types.h"

constexpr WORD MSG_INFO_MAX = 512;
constexpr WORD MSG_LEN_MAX = 514;
constexpr WORD FRAME_MAX = 525;
constexpr WORD FRAME_HEAD = 9;
constexpr BYTE FRAME_SYN = 0x32;
constexpr BYTE FRAME_STX = 0x02;
constexpr WORD MSG_TYP_REQUEST = 0x8000;
constexpr WORD MSG_TYP_RESPONSE = 0x7FFF;
constexpr WORD CTL_REQUEST_BIT = 0x8000;
constexpr WORD CTL_SEQ_BIT = 0x4000;
constexpr WORD CTL_CODE_MASK = 0x1FFF;

#pragma pack(push, 1)
typedef WORD tCTL;
typedef BYTE tSYN;
typedef BYTE tSTX;
typedef WORD tDES;
typedef WORD tSRC;
typedef WORD tLEN;
typedef WORD tCRC;

typedef struct msg {
    tCTL ctl;
    BYTE info[MSG_INFO_MAX];
} tMSG;

typedef struct msg_head {
    tSYN syn1;
    tSYN syn2;
    tSTX stx;
    tDES des;
    tSRC src;
    tLEN len;
} tMSGHEAD;

typedef struct frame {
    tMSGHEAD head;
    tMSG msg;
    tCRC crc;  // buffer room only: on the wire the check word follows the last info byte
} tFRAME;
#pragma pack(pop)
static_assert(sizeof(tMSG) == 514, "tMSG is 514 bytes");
static_assert(sizeof(tMSGHEAD) == 9, "tMSGHEAD is 9 bytes");
static_assert(sizeof(tFRAME) == 525, "tFRAME is 525 bytes");

// Link state, alive for the whole run.
extern BYTE rSeq;
extern BYTE uSeq;
extern WORD uMsgSrcSav;
extern WORD uMsgDesSav;
extern tFRAME RspFrameSav;
extern BYTE RspComPortSav;
extern TYP_ATIMETICKS RspTimeoutSav;

// Frames and sends `len` message bytes at `buf` as a request (typ 0x8000) or
// a response (0x7FFF). Returns 0, ERR_COM_BAD_BUFFER, ERR_COM_BAD_TYP, or
// the result of UART_SEND.
[[nodiscard]] int16_t SEND_MSG(BYTE com_port, const void* buf, WORD len, TYP_ATIMETICKS timeout, WORD typ);

// Receives the first acceptable frame within `timeout` ticks in all; its
// message goes to `buf` and its length to *sz (on entry the size of `buf`,
// at least 514). Returns 0, ERR_COM_BAD_BUFFER, ERR_COM_TIMEOUT, or
// ERR_COM_BAD_PORT.
[[nodiscard]] int16_t RECV_MSG(BYTE com_port, void* buf, WORD* sz, TYP_ATIMETICKS timeout);

// After the answer to a request that went out more than once: the card
// answers every copy it took (its saved response for each repeat), so the
// next frames answer those copies, not anything sent later. Receives and
// drops up to `extras` frames, giving each `guard` ticks of quiet line: a
// guard in which bytes came (noise, part of a frame) is given again, for
// up to `ceiling` ticks beyond the first. The link state stays as it is (a dropped response
// does not toggle rSeq). Returns the count dropped; it stops early at the
// first guard that passes with nothing on the line, or at the ceiling.
int skip_extra_answers(BYTE com_port, int extras, TYP_ATIMETICKS guard, TYP_ATIMETICKS ceiling);

// Both sequence bits to 0.
void RESET_SEQ(void);

// Test seam: the link state back to program load.
void pcmsg_reset(void);
