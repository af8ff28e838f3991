/* Listening sockets of the platform layer (the content port listeners). */
#ifndef VSOCKET_H
#define VSOCKET_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A listening TCP socket bound to the dotted IPv4 address and port (close-on-
 * exec, address reuse on). NULL or "" binds every address. -1 on failure
 * (also for an address that is not dotted IPv4). */
int VSocket_CreateTcpListener(const char* address, uint16_t port);

#ifdef __cplusplus
}
#endif
#endif
