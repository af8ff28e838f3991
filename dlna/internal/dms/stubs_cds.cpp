/* Stand-ins, until their owners land, for the AVTransport and
 * MediaReceiverRegistrar handlers the service records name: each answers
 * 602 (optional action not implemented). */
#include "pending_cds.h"

// Gives the linker a definition for each handler and database call named here, so the server links
// before the real ones exist. The macro stamps out handlers that touch neither argument and return
// a fixed code, while the functions after them drop their input and keep no state. A strong
// definition of the same name wins at link time. C linkage leaves parameter types out of the
// symbol, so a signature that drifts from its owner's is not caught by the linker.
#define CDS_WEAK_HANDLER(name) \
    extern "C" __attribute__((weak)) int name(VUPnPService*, VUPnPAction*) { return 602; }

CDS_WEAK_HANDLER(transport_actions)
CDS_WEAK_HANDLER(dms_avx_get_device_capabilities)
CDS_WEAK_HANDLER(dms_avx_get_media_info)
CDS_WEAK_HANDLER(dms_avx_get_position_info)
CDS_WEAK_HANDLER(dms_avx_get_transport_info)
CDS_WEAK_HANDLER(dms_avx_get_transport_settings)
CDS_WEAK_HANDLER(dms_avx_next)
CDS_WEAK_HANDLER(dms_avx_pause)
CDS_WEAK_HANDLER(dms_avx_play)
CDS_WEAK_HANDLER(dms_avx_previous)
CDS_WEAK_HANDLER(dms_avx_seek)
CDS_WEAK_HANDLER(dms_avx_set_transport_uri)
CDS_WEAK_HANDLER(dms_avx_set_play_mode)
CDS_WEAK_HANDLER(dms_avx_stop)
CDS_WEAK_HANDLER(dms_avx_record)
CDS_WEAK_HANDLER(mrr_is_authorized)
CDS_WEAK_HANDLER(mrr_register_device)
CDS_WEAK_HANDLER(mrr_is_validated)

extern "C" __attribute__((weak)) void metaDB_updateMediaPerm(struct sqlite3*, const char*, uint32_t,
                                                            uint32_t, uint32_t) {}
// Nothing is stored and the void return gives the caller no sign of that.
extern "C" __attribute__((weak)) void metaDB_updateMediaPrefix(struct sqlite3*, const char*,
                                                              const uint8_t*, uint32_t) {}
// The 0 comes back for any arguments, and no instance is recorded.
extern "C" __attribute__((weak)) int dms_avx_add_instance(uint32_t, uint32_t) { return 0; }
extern "C" __attribute__((weak)) int dms_avx_delete_instance(uint32_t) { return 0; }

