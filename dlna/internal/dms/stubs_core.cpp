/* Weak stand-ins for the calls of the server core into components that are
 * not linked yet; each component's own definition replaces its stand-in. */
#include "CDS.h"
#include "CMS.h"
#include "pending_core.h"
#include "stubs_core.h"

int dms_core_cds_stub_started = 0;

extern "C" {

__attribute__((weak)) int dms_avx_service_start(const char*, DlnaHandle) { return 0; }
__attribute__((weak)) int dms_avx_service_stop(void) { return 0; }

__attribute__((weak)) int http_streamer_init(DmsContext* ctx, VUPnPConnection*** listeners) {
    dmsCtx = ctx;
    if (listeners) *listeners = nullptr;
    return 0;
}
__attribute__((weak)) int http_streamer_close(VUPnPConnection**) { return 0; }

__attribute__((weak)) void _dlnaGlobalEndOfStreamingCallback(void*, int32_t) {}

/* Until the ContentDirectory is linked its start counts as a success. */
__attribute__((weak)) void cds_service_start_if(void*, struct DmsOpenSettings*) {
    dms_core_cds_stub_started = 1;
}
__attribute__((weak)) void cds_service_stop_if(void) { dms_core_cds_stub_started = 0; }
__attribute__((weak)) void cds_exim_stop_if(void) {}
__attribute__((weak)) struct virdir_context* get_pdirdbase(void) { return nullptr; }

__attribute__((weak)) void cms_service_start_if(void) {}
__attribute__((weak)) void cms_service_stop_if(void) {}

}  // extern "C"
