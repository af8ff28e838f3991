/* Ending recordings: Stop's transition, and the record monitor that every
 * 30 ms asks the streaming service about each running recording and ends the
 * one whose source ran out (its connection is then completed) or whose file
 * could not be written (kept STOPPED with an error status). */
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "CMS.h"
#include "avx.h"
#include "dms_msg.h"

namespace {

constexpr useconds_t kPeriodUs = 30000;

struct ended {
    bool any = false;
    bool complete = false;  // the source ended: the connection is completed
    uint32_t instance = 0, connection = 0;
};

/* One instance's check (var->m held): true when it was ended. */
bool check_one(avx_var* v, ended* out)
{
    if (v->TransportState != "RECORDING" || !v->session) return false;
    SessionStatus st{};
    if (DlnaGetSessionStatus(v->session, &st) != 0 || st.recordStatus < DLNA_RECORD_END_SOURCE)
        return false;
    if (stop_transport(v) != 0) {
        printf("timed stop record failed , instd_id = %d\n", v->InstanceID);
        return false;
    }
    if (st.recordStatus != DLNA_RECORD_END_SOURCE) v->TransportStatus = "ERROR_OCCURRED";
    out->any = true;
    out->complete = st.recordStatus == DLNA_RECORD_END_SOURCE;
    out->instance = v->InstanceID;
    out->connection = v->ConnectionID;
    return true;
}

/* The instances with a reference held each (copied under the list mutex). */
std::vector<avx_var*> hold_all()
{
    std::vector<avx_var*> held;
    if (avx_ctx.list_mutex) vthread_mutex_lock(avx_ctx.list_mutex);
    for (avx_node* n = avx_ctx.list; n; n = n->next) {
        n->var->refs++;
        held.push_back(n->var);
    }
    if (avx_ctx.list_mutex) vthread_mutex_unlock(avx_ctx.list_mutex);
    return held;
}

}  // namespace

int stop_transport(avx_var* v)
{
    if (v->TransportState == "STOPPED") puts("already in stopped");
    if (v->session || v->TransportState == "RECORDING") {
        if (!stop_record(v)) {
            puts("stop_record failed");
            return 501;
        }
        puts("stop_record success");
    }
    v->TransportState = "STOPPED";
    return 0;
}

extern "C" {

void check_record_timeout(void)
{
    ended e;
    std::vector<avx_var*> held = hold_all();
    for (avx_var* v : held) {
        avx_var_lock hold(v);
        if (check_one(v, &e)) break;
    }
    for (avx_var* v : held) put_var_list(&avx_ctx, v);
    if (!e.any) return;
    printf("timed stop record success, instd_id = %d\n", e.instance);
    if (!e.complete) return;
    uint8_t changed = 0;
    int err = cms_connection_complete(e.connection, &changed);
    if (err) printf("cms_connection_complete: failed err = %d \n", err);
    else cms_update_state_variable(VUPnPService_GetFromUrl("/cms"));
}

void* record_monitor(void* ctx)
{
    auto* c = static_cast<avx_context*>(ctx);
    while (!__atomic_load_n(&c->mon_stop, __ATOMIC_ACQUIRE)) {
        usleep(kPeriodUs);
        check_record_timeout();
    }
    return nullptr;
}

}  // extern "C"
