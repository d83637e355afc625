/* Netplay's UDP port checks and the port part of endpoint texts ("host:port").
 * A probe binds a UDP socket on 0.0.0.0 and closes it at once: it opens no
 * connection and sends nothing, and says nothing about a later bind, since
 * another program can take the port in between. UI thread only. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_UDP_PORT_H
#define KESTROVAN_LAUNCHER_LAUNCHER_UDP_PORT_H

#include <stddef.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

enum {
    LAUNCHER_UDP_DEFAULT_PORT = 7777,
    LAUNCHER_UDP_GUEST_FIRST = 7778,
    LAUNCHER_UDP_GUEST_SPAN = 32,
    LAUNCHER_UDP_SEARCH_SPAN = 32
};

/* The network start-up, once per process: 0 from the call that starts it,
 * 1 from every later call. Callers ignore the result. */
int lng_net_startup(void);
/* 1 when a probe can bind the port (1..65535), else 0. */
int launcher_udp_port_available(int port);
/* The first port from start upward that a probe can bind, or -1. A start
 * outside 1..65535 becomes 7777, a count of 0 or less 32; the search never
 * goes past 65535. */
int launcher_udp_find_free_port(int start_port, int count);
/* "0.0.0.0:<port>" with the first bindable port of 7778..7809 for a joining
 * guest: 0 when written, -1 without a free port, with a null buffer, a size
 * below 16 or a text that does not fit. */
int launcher_udp_prepare_guest_bind(char* buf, size_t size);
/* The port after the last ':' (1..65535), else 7777. */
int launcher_endpoint_port(const char* endpoint);
/* Rewrites the text in buf as its host (the part before the last ':', at
 * most 63 characters; "0.0.0.0" when empty), ':' and port. 0 when it
 * fitted; -1 for a null buffer, a size below 4, a port outside 1..65535 or
 * a text cut to the buffer. */
int launcher_endpoint_set_port(char* buf, size_t size, int port);

PSX_EXTERN_C_END

#endif
