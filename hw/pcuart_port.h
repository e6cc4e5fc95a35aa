// Private to PCUART: the open port and what the sends saw of its line,
// shared by its files (each helper described where defined).
#pragma once

#include "common/types.h"
#include "platform/platform.h"

extern int port_h;
extern BYTE port_no;
extern char port_name[PLAT_PATH_MAX];
extern bool lost_told;

int handle_of(BYTE port);
WORD earlier(WORD a, WORD b);
int idle_pass(int h, bool want_write, WORD limit);
int16_t device_lost(int h);
void send_path_reset(void);
