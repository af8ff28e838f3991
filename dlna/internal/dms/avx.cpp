/* AVTransport service life and its instance list: start and stop with the
 * record monitor, one instance per prepared connection, lookups that hold a
 * reference so that a ConnectionComplete cannot free an instance in use. */
#include "avx.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "DMS.h"
#include "dirdbase_scan.h"
#include "dms_msg.h"
#include "vdlna_dms.h"

extern "C" {
// The one service context, shared by the action handlers, the record monitor and the server's
// start and stop. Its list and count change under list_mutex, while what an instance holds is
// guarded by that instance's own mutex.
avx_context avx_ctx = {};
pthread_t mon_thread_h = {};
}

namespace {

// True only while mon_thread_h names a thread that still has to be joined, so a stop without a
// started monitor skips the join.
bool monitor_running = false;

/* Holds the list mutex for a scope (no-op before the service started). */
struct list_lock {
    explicit list_lock(avx_context* c) : c_(c) { if (c_->list_mutex) vthread_mutex_lock(c_->list_mutex); }
    ~list_lock() { if (c_->list_mutex) vthread_mutex_unlock(c_->list_mutex); }
    list_lock(const list_lock&) = delete;
    list_lock& operator=(const list_lock&) = delete;
private:
    avx_context* c_;
};

/* Drops one reference; called with the list mutex held. True when it was the last. */
bool drop_ref(avx_var* var) { return --var->refs == 0; }

/* A recording still running when its instance goes away is ended first. */
void end_instance(avx_var* var)
{
    {
        // stop_transport expects the instance mutex to be held. A null session means nothing is
        // being recorded.
        avx_var_lock hold(var);
        if (var->session) stop_transport(var);
    }
}

/* Takes the node of instance_id out of the list (list mutex held). */
avx_var* unlink_node(avx_context* ctx, uint32_t instance_id)
{
    // at points to the link that leads to the node, so the head and an inner node are removed
    // alike: with 1, 2, 3 listed, removing 2 makes the next of node 1 point to 3.
    for (avx_node** at = &ctx->list; *at; at = &(*at)->next) {
        if ((*at)->InstanceID != instance_id) continue;
        avx_node* node = *at;
        *at = node->next;
        avx_var* var = node->var;
        delete node;
        ctx->count--;
        // The list's reference is still counted in refs and passes to the caller, who has to give
        // it back.
        return var;
    }
    return nullptr;
}

}  // namespace

// Sets only the two ids; the other fields keep the defaults of their member initialisers.
void init_var_list(avx_var* var, uint32_t instance_id, uint32_t connection_id)
{
    var->InstanceID = instance_id;
    var->ConnectionID = connection_id;
}

extern "C" {

int add_to_var_list(avx_context* ctx, avx_var* var, uint32_t instance_id)
{
    DMS_MSG("add_to_var_list  inst_id = %d\n", instance_id);
    avx_node* node = new (std::nothrow) avx_node{var, nullptr, instance_id};
    // On failure var stays with the caller, who has to free it; after success the list owns it.
    if (!node) {
        DMS_MSG("%s:%s:%d", __FILE__, "Failed To Allocate Memory", __LINE__);
        return -1;
    }
    list_lock hold(ctx);
    avx_node** at = &ctx->list;
    while (*at) at = &(*at)->next;
    *at = node;
    ctx->count++;
    return 0;
}

avx_var* get_var_list(avx_context* ctx, uint32_t instance_id)
{
    {
        list_lock hold(ctx);
        for (avx_node* n = ctx->list; n; n = n->next)
            if (n->InstanceID == instance_id) {
                // Counted before the list mutex is released, so a delete running at the same time
                // cannot free the instance between lookup and use.
                n->var->refs++;
                return n->var;
            }
    }
    printf("get_var_list :failed inst_id = %d\n", instance_id);
    return nullptr;
}

void put_var_list(avx_context* ctx, avx_var* var)
{
    if (!var) return;
    bool last;
    {
        list_lock hold(ctx);
        last = drop_ref(var);
    }
    // refs reaches 0 only after the instance has left the list, so no lookup can find it now.
    // Example: created with 1, a handler's lookup makes it 2, del_var_list brings it to 1, and the
    // handler's put frees it.
    if (last) delete var;
}

int del_var_list(avx_context* ctx, uint32_t instance_id)
{
    DMS_MSG("del_var_list  inst_id = %d\n", instance_id);
    avx_var* var;
    {
        list_lock hold(ctx);
        var = unlink_node(ctx, instance_id);
    }
    if (!var) return -1;
    // Runs after the unlink and without the list mutex, so ending a recording does not block
    // lookups of other instances.
    end_instance(var);
    put_var_list(ctx, var);
    return 0;
}

void del_all_var_list(avx_context* ctx)
{
    for (;;) {
        uint32_t id;
        {
            list_lock hold(ctx);
            if (!ctx->list) break;
            // Only the id leaves the scope, because del_var_list locks the list itself. Each pass
            // removes the head, so the loop ends.
            id = ctx->list->InstanceID;
        }
        del_var_list(ctx, id);
    }
    if (ctx->count != 0) DMS_MSG("Did not free all the allocated memory");
}

int dms_avx_add_instance(uint32_t instance_id, uint32_t connection_id)
{
    avx_var* var = new (std::nothrow) avx_var;
    if (!var) return -1;
    printf("dms_avx_add_instance - avx_var = %p\n", static_cast<void*>(var));
    init_var_list(var, instance_id, connection_id);
    if (add_to_var_list(&avx_ctx, var, instance_id) != 0) {
        // A plain delete is enough here, since no list or handler has seen the instance.
        delete var;
        return -1;
    }
    return 0;
}

int dms_avx_delete_instance(uint32_t instance_id)
{
    return del_var_list(&avx_ctx, instance_id) == 0 ? 0 : 501;
}

int dms_avx_service_start(const char* recordedDir, DlnaHandle aalHandle)
{
    avx_context* c = &avx_ctx;
    // The list is emptied without freeing nodes, so a restart has to follow dms_avx_service_stop.
    c->list = nullptr;
    c->count = 0;
    c->aal = aalHandle;
    dms_set_probe_handle(aalHandle);
    const char* dir = recordedDir ? recordedDir : "";
    // A directory of 127 characters still fits with its terminator; one of 128 leaves record_dir
    // empty and the flag 0, while the service starts all the same.
    c->record_dir_ok = strlen(dir) <= AVX_RECORD_DIR_MAX;
    snprintf(c->record_dir, sizeof c->record_dir, "%s", c->record_dir_ok ? dir : "");
    if (!c->record_dir_ok)
        printf("dms_avx_service_start(): recordedDir longer than %d characters, recording "
               "is refused\n", AVX_RECORD_DIR_MAX);
    printf("record_dir = %s\n", c->record_dir);
    if (!c->list_mutex) c->list_mutex = vthread_mutex_create();
    if (!c->record_mutex) c->record_mutex = vthread_mutex_create();
    const DmsOpenSettings* s = getDmsOpenSettings();
    if (s && s->supportAVTransport)
        VUPnPService_SetModerateNamespace(VUPnPService_GetFromUrl("/avx_scpd"), "AVT");
    // Cleared before the thread exists, or a restarted monitor could see the stop request of the
    // previous run.
    c->mon_stop = 0;
    monitor_running = pthread_create(&mon_thread_h, nullptr, record_monitor, c) == 0;
    if (!monitor_running) printf("mon thread creation failed");
    return 0;
}

void dms_avx_stop_recordings(void)
{
    // The ids are copied first, so that the list mutex is free when get_var_list takes it and
    // while recordings are being ended.
    std::vector<uint32_t> ids;
    {
        list_lock hold(&avx_ctx);
        for (avx_node* n = avx_ctx.list; n; n = n->next) ids.push_back(n->InstanceID);
    }
    for (uint32_t id : ids) {
        avx_var* var = get_var_list(&avx_ctx, id);
        // Deleted since the copy was made; del_var_list ends that recording itself.
        if (!var) continue;
        end_instance(var);
        put_var_list(&avx_ctx, var);
    }
}

int dms_avx_service_stop(void)
{
    avx_context* c = &avx_ctx;
    __atomic_store_n(&c->mon_stop, 1, __ATOMIC_RELEASE);
    // The monitor has to be gone before the instances are freed and the mutexes it may use are
    // destroyed.
    if (monitor_running) pthread_join(mon_thread_h, nullptr);
    monitor_running = false;
    del_all_var_list(c);
    if (c->list_mutex) vthread_mutex_destroy(c->list_mutex);
    if (c->record_mutex) vthread_mutex_destroy(c->record_mutex);
    c->list_mutex = c->record_mutex = nullptr;
    dms_set_probe_handle(nullptr);
    return 0;
}

}  // extern "C"
