/* The UDP port probe and endpoint texts ("host:port") of the netplay
 * dialogs. A probe binds an IPv4 UDP socket to 0.0.0.0 and the port and
 * closes it at once; it opens no connection and sends nothing, and says
 * nothing about a later bind. Main thread only. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_UDP_PORT_H
#define KESTROVAN_LAUNCHER_LAUNCHER_UDP_PORT_H

#include <stddef.h>
#include <stdint.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Socket start-up, once per process: 0 on the first start, 1 afterwards. */
int32_t lng_net_startup(void);
/* 1 when a probe can bind the port (1..65535), else 0. */
int32_t launcher_udp_port_available(int32_t port);
/* The first bindable port from start (outside 1..65535: 7777) over count
 * ports (0 or less: 32), never past 65535; -1 when none. */
int32_t launcher_udp_find_free_port(int32_t start, int32_t count);
/* "0.0.0.0:%d" with the first bindable port of 7778..7809; 0, or -1 when
 * none is free or the buffer is null or below 16 bytes. */
int32_t launcher_udp_prepare_guest_bind(char* buf, size_t size);
/* The port after the last ':' (1..65535), else 7777. */
int32_t launcher_endpoint_port(const char* text);
/* Rewrites "host:port" in place with a new port (host cut to 63
 * characters, empty: 0.0.0.0); 0, or -1 on bad arguments or a cut text. */
int32_t launcher_endpoint_set_port(char* buf, size_t size, int32_t port);

PSX_EXTERN_C_END

#endif
