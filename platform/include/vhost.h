/* Host address and device identity: the IPv4 address of a named interface
 * and new UUID texts. */
#ifndef VHOST_H
#define VHOST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the dotted IPv4 address of the interface into buf (at most len
 * bytes, terminator included). 0 on success, -1 when the interface has no
 * IPv4 address or the arguments are bad (buf then holds ""). */
int host_getipaddress(const char* ifname, char* buf, int len);

/* Writes a new random UUID as 36 lower-case characters (no "uuid:" prefix)
 * into buf of len bytes. 0 on success, -1 when len is below 37 or buf NULL
 * (nothing is written then). */
int uuid_create(char* buf, int len);

#ifdef __cplusplus
}
#endif
#endif
