/* Container records on pages of their own. A record is ~9.5 KB, most of it the
 * file and channel parts a container never writes; from calloc every byte is
 * cleared and resident. Here each record starts a page-aligned slot of fresh
 * anonymous memory, so only the page its header and title sit on is used. */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "dirdbase.h"
#include "dirdbase_pages.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPaged = false;  // the sanitizers watch heap records only
#else
constexpr bool kPaged = true;
#endif

constexpr size_t kSlotsPerBlock = 64;

size_t slot_size()
{
    static const size_t size = [] {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return (sizeof(cds_object) + page - 1) / page * page;
    }();
    return size;
}

struct PageStore {
    std::mutex mu;
    std::vector<char*> blocks;  // each kSlotsPerBlock slots
    std::vector<char*> freeSlots;

    bool grow()
    {
        void* p = mmap(nullptr, kSlotsPerBlock * slot_size(), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        char* base = static_cast<char*>(p);
        blocks.push_back(base);
        for (size_t i = kSlotsPerBlock; i-- > 0;) freeSlots.push_back(base + i * slot_size());
        return true;
    }

    bool owns(const void* obj) const
    {
        const char* c = static_cast<const char*>(obj);
        for (const char* b : blocks)
            if (c >= b && c < b + kSlotsPerBlock * slot_size()) return true;
        return false;
    }
};

PageStore& store()
{
    static PageStore* s = new PageStore;  // records may be released at exit
    return *s;
}

}  // namespace

extern "C" {

cds_object* dirdb_container_record_create(void)
{
    if (kPaged) {
        PageStore& s = store();
        std::lock_guard<std::mutex> hold(s.mu);
        if (!s.freeSlots.empty() || s.grow()) {
            char* slot = s.freeSlots.back();
            s.freeSlots.pop_back();
            return reinterpret_cast<cds_object*>(slot);  // fresh or cleared pages: all zero
        }
    }
    return static_cast<cds_object*>(calloc(1, sizeof(cds_object)));
}

int dirdb_container_record_release(cds_object* obj)
{
    if (!kPaged || !obj) return 0;
    PageStore& s = store();
    std::lock_guard<std::mutex> hold(s.mu);
    if (!s.owns(obj)) return 0;
    // The pages go back to the system and read as zero when the slot is taken again.
    madvise(obj, slot_size(), MADV_DONTNEED);
    s.freeSlots.push_back(reinterpret_cast<char*>(obj));
    return 1;
}

}  // extern "C"
