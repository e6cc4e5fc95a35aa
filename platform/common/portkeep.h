// The first ports of a list in an order, kept in a table of bounded room
// while the host's list is walked in whatever order the host gives it.
#pragma once

#include "platform/platform.h"

// `out` holds `kept` entries sorted by `cmp`, room for `max`. Puts `p` in
// at its place; when the table is full the last one falls out (or `p`
// itself, sorting after all of them). Returns the count now kept.
int port_keep(PlatPortInfo* out, int max, int kept, const PlatPortInfo& p,
              int (*cmp)(const void*, const void*));
