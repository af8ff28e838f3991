/* The one reader-writer lock over the container tree, the item lists and
 * the allocation list. Re-entrant per thread, so that a reader holding it
 * for a whole walk may call lookups that take it again. */
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "dirdbase.h"

namespace {

/* Writer-preferring, so that a stream of Browse requests cannot hold the
 * scan thread off; safe because no thread asks for a read lock twice. */
struct TreeLock {
    pthread_rwlock_t lock;
    TreeLock()
    {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    void lock_shared() { pthread_rwlock_rdlock(&lock); }
    void unlock_shared() { pthread_rwlock_unlock(&lock); }
    void lock_exclusive() { pthread_rwlock_wrlock(&lock); }
    void unlock_exclusive() { pthread_rwlock_unlock(&lock); }
};

TreeLock& tree_lock()
{
    static TreeLock instance;
    return instance;
}
thread_local int read_depth = 0;
thread_local int write_depth = 0;

}  // namespace

extern "C" {

void dirdb_read_lock(void)
{
    if (read_depth == 0 && write_depth == 0) tree_lock().lock_shared();
    ++read_depth;
}

void dirdb_read_unlock(void)
{
    if (read_depth == 0) return;
    if (--read_depth == 0 && write_depth == 0) tree_lock().unlock_shared();
}

void dirdb_write_lock(void)
{
    if (write_depth == 0) {
        if (read_depth > 0) {
            /* Waiting here would wait for ourselves forever. */
            fprintf(stderr, "dirdb_write_lock(): the tree is held shared by this thread!\n");
            abort();
        }
        tree_lock().lock_exclusive();
    }
    ++write_depth;
}

void dirdb_write_unlock(void)
{
    if (write_depth == 0) return;
    if (--write_depth > 0) return;
    tree_lock().unlock_exclusive();
    if (read_depth > 0) tree_lock().lock_shared(); /* still inside a read taken under the write */
}

}  // extern "C"
