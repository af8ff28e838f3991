/* Set by the ContentDirectory's stand-in start while the real service is
 * not linked, so that the start check can tell it from a failed start. */
#ifndef DMS_STUBS_CORE_H
#define DMS_STUBS_CORE_H
extern int dms_core_cds_stub_started;
#endif
